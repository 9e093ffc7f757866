#include <pybind11/pybind11.h>

PYBIND11_MODULE(Marvek, m) {
    m.doc() = "Module containing submodules for low-level tracing.";
    m.attr("__version__") = "0.2.7";
}
