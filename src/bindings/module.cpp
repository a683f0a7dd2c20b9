// The module entry: creates _velto_core and runs every registration routine in a fixed order.
// NB_MODULE turns an exception thrown while registering into an ImportError.
#include <nanobind/nanobind.h>

#include "bindings/bindings.hpp"

NB_MODULE(_velto_core, m) {
    m.attr("__doc__") = "Velto C++ core - High-performance hardware ingestion";
    velto::bindings::init_sensor_message(m);
    velto::bindings::init_sensor_buffer(m);
    velto::bindings::init_runtime(m);
    velto::bindings::init_columns(m);
    velto::bindings::init_output(m);
#ifndef _WIN32
    // No MQTT client library is built for Windows.
    velto::bindings::init_mqtt(m);
#endif
    velto::bindings::init_view(m);
    velto::bindings::init_tap(m);
    velto::bindings::init_functions(m);
    velto::bindings::init_constants(m);
    velto::bindings::init_logging(m);
}
