// VeltoRuntime as a Python class.
#include <nanobind/nanobind.h>

#include "bindings/bindings.hpp"

namespace nb = nanobind;

namespace velto::bindings {

void init_runtime(nb::module_& /*m*/) {}

}  // namespace velto::bindings
