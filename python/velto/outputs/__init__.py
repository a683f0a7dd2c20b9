"""The outputs of `velto run`, one module each."""
