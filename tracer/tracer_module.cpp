#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tracer.h"

namespace py = pybind11;

namespace {

// An instance made by __new__ alone holds no native object: pybind11 would hand the method
// uninitialised storage. Only an initialised instance is registered under its native address.
Tracer& native(Tracer& self) {
    static const auto* type = py::detail::get_type_info(typeid(Tracer));
    if (!py::detail::get_object_handle(&self, type))
        throw py::type_error("Tracer object is not initialised: Tracer.__init__ was not called");
    return self;
}

Message toMessage(const py::object& message) {
    // pybind11's sequence conversion refuses bytes, so they are copied here.
    if (PyBytes_Check(message.ptr())) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(message.ptr()));
        return Message(data, data + PyBytes_GET_SIZE(message.ptr()));
    }
    return message.cast<Message>();
}

}  // namespace

PYBIND11_MODULE(Tracer, m) {
    py::class_<Tracer>(m, "Tracer", R"(
        Tracer(port: str, baud: int)

        A class that manages serial communication and message decoding using 7-bit encoding.
        )")
        .def(py::init<const std::string&, std::uint32_t>(), py::arg("port"), py::arg("baud"))
        .def("start", [](Tracer& self) { return native(self).start(); }, R"(
            start() -> boolean

            Open the serial port and start reading in a background thread.
        )")
        .def("stop", [](Tracer& self) { native(self).stop(); }, R"(
            stop() -> None

            Stop the reading thread and close the serial port.
        )")
        .def("get_messages", [](Tracer& self) { return native(self).getMessages(); }, R"(
            get_messages() -> list[bytes]

            Return a list of complete messages received since the last call.
        )")
        .def("write_message",
             [](Tracer& self, const py::object& message) {
                 Tracer& tracer = native(self);
                 const Message bytes = toMessage(message);
                 py::gil_scoped_release release;
                 tracer.writeMessage(bytes);
             },
             py::arg("message"), R"(
            write_message(message: bytes | list[int]) -> None

            Encode and send the given message over the serial port.
        )");
}
