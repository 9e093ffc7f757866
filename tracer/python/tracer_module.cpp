#include <Python.h>

#include <optional>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "tracer.h"
#include "python/tracer_convert.h"

namespace py = pybind11;

namespace {

const py::detail::type_info* tracerType() {
    static const auto* type = py::detail::get_type_info(typeid(Tracer));
    return type;
}

int isTracer(PyObject* object) { return PyObject_TypeCheck(object, tracerType()->type); }

// The `self` of the members: any Tracer instance, its native object read straight from the
// Python object. Taking `Tracer&` instead costs two of pybind11's hash-table lookups per call
// (the type, then the instance check below), which a call per message pays for.
class TracerSelf : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(TracerSelf, py::object, isTracer)
};

}  // namespace

namespace pybind11::detail {
template <>
struct handle_type_name<TracerSelf> {
    static constexpr auto name = const_name("Tracer.Tracer");
};
}  // namespace pybind11::detail

namespace {

// An instance made by __new__ alone (or by a subclass that skips __init__) holds no native object.
Tracer& native(const TracerSelf& self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    const py::detail::value_and_holder held = instance->get_value_and_holder(tracerType());
    if (!held.holder_constructed())
        throw py::type_error("Tracer object is not initialised: Tracer.__init__ was not called");
    return *held.value_ptr<Tracer>();
}

}  // namespace

PYBIND11_MODULE(Tracer, m) {
    py::class_<Tracer> tracer(m, "Tracer", R"(
        Tracer(port: str, baud: int)

        A class that manages serial communication and message decoding using 7-bit encoding.
        )");
    tracer.attr("Record") = makeRecordType("Tracer.Record");
    // Nested in the class: the module's only attribute stays the class.
    py::class_<ModemLines>(tracer, "ModemLines", R"(
        The modem lines as read back: DTR and RTS as in force, and the CTS, DSR, RI and CD the
        device drives; each True, False, or None where it cannot be known.
        )")
        .def_readonly("dtr", &ModemLines::dtr)
        .def_readonly("rts", &ModemLines::rts)
        .def_readonly("cts", &ModemLines::cts)
        .def_readonly("dsr", &ModemLines::dsr)
        .def_readonly("ri", &ModemLines::ri)
        .def_readonly("cd", &ModemLines::cd)
        .def("__eq__", [](const ModemLines& a, const ModemLines& b) { return a == b; })
        .def("__repr__", &modemLinesRepr);
    tracer
        .def(py::init([](const std::string& port, std::uint32_t baud, std::optional<bool> dtr, std::optional<bool> rts,
                         bool lowLatency, bool exactTimes) {
                 return std::make_unique<Tracer>(port, baud, LineOptions{dtr, rts, lowLatency}, exactTimes);
             }),
             py::arg("port"), py::arg("baud"), py::kw_only(), py::arg("dtr").noconvert() = py::none(),
             py::arg("rts").noconvert() = py::none(), py::arg("low_latency").noconvert() = true,
             py::arg("exact_times").noconvert() = true)
        // Without the interpreter lock: connecting to a remote port takes a while, and stop() from
        // another thread must be able to call it off; stop() itself may wait for a writer.
        .def("start",
             [](const TracerSelf& self) {
                 Tracer& tracer = native(self);
                 py::gil_scoped_release release;
                 return tracer.start();
             },
             R"(
            start() -> boolean

            Open the serial port and start reading in a background thread.
        )")
        .def("stop",
             [](const TracerSelf& self) {
                 Tracer& tracer = native(self);
                 py::gil_scoped_release release;
                 tracer.stop();
             },
             R"(
            stop() -> None

            Stop the reading thread and close the serial port.
        )")
        .def("get_messages",
             [](const TracerSelf& self) -> py::typing::List<py::typing::List<int>> {
                 return toLists(native(self).takeMessages());
             },
             R"(
            get_messages() -> list[bytes]

            Return a list of complete messages received since the last call.
        )")
        .def("get_timed_messages",
             [](const TracerSelf& self) -> py::typing::List<py::typing::Tuple<float, py::bytes>> {
                 return toTimedMessages(native(self).takeMessages());
             },
             R"(
            get_timed_messages() -> list[tuple[float, bytes]]

            Return the messages received since the last call, oldest first, each as (time,
            message): when its last byte arrived, in seconds since the epoch as time.time()
            gives them, and its bytes.
        )")
        .def("get_trace",
             [](const TracerSelf& self) -> py::typing::List<py::object> {
                 return toRecords(native(self).takeMessages(true));
             },
             R"(
            get_trace() -> list[Tracer.Record]

            Return everything since the last call, in the order it happened: the messages
            received (kind rx), the messages sent (tx) and the line's events (gone, back, dtr,
            rts, break, dropped), each a Tracer.Record with its time. From the first call on,
            the tracer keeps the messages sent for it too, and the line's events wake wait(),
            fileno() and tracer_asyncio as messages do.
        )")
        .def("write_message",
             [](const TracerSelf& self, const py::object& message) {
                 Tracer& tracer = native(self);
                 // pybind11's sequence conversion refuses bytes. They are immutable and
                 // `message` keeps them alive, so they are sent from where they are.
                 if (PyBytes_Check(message.ptr())) {
                     const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(message.ptr()));
                     const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(message.ptr()));
                     py::gil_scoped_release release;
                     tracer.writeMessage(data, size);
                     return;
                 }
                 const Message bytes = message.cast<Message>();
                 py::gil_scoped_release release;
                 tracer.writeMessage(bytes);
             },
             py::arg("message"), R"(
            write_message(message: bytes | list[int]) -> None

            Encode and send the given message over the serial port.
        )")
        .def("wait",
             [](const TracerSelf& self, const py::typing::Optional<py::float_>& timeout) {
                 Tracer& tracer = native(self);
                 const auto deadline = deadlineFrom(timeout);
                 for (;;) {
                     Tracer::Waited waited;
                     int error = 0;
                     {
                         py::gil_scoped_release release;
                         waited = tracer.wait(deadline);
                         error = errno;
                     }
                     switch (waited) {
                         case Tracer::Waited::queued: return true;
                         case Tracer::Waited::nothing: return false;
                         case Tracer::Waited::failed: raiseOSError(error);
                         case Tracer::Waited::interrupted:
                             // As time.sleep() does: the handler runs, and what it raises ends the wait.
                             if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                             break;
                     }
                 }
             },
             py::arg("timeout") = py::none(), R"(
            wait(timeout: float | None = None) -> bool

            Block until a message is queued, timeout seconds have passed or the tracer is
            stopped, without holding the interpreter lock. Return True when messages are queued
            (they stay queued for get_messages()), else False. None waits without a limit and 0
            only checks, reading what the line holds at that moment; a tracer that is not
            running returns at once.
        )")
        .def("fileno",
             [](const TracerSelf& self) {
                 const int handle = native(self).readyDescriptor();
                 if (handle < 0) raiseOSError(errno);
                 return handle;
             },
             R"(
            fileno() -> int

            Return a descriptor for select, selectors or asyncio's loop.add_reader: readable
            while messages are queued, and from stop() until the next start(), as a socket is at
            its end, so that a watcher learns of the stop (look at running). It may be readable
            when get_messages() then finds nothing, but it is never unreadable while a message is
            queued. The same number for the tracer's whole life, and never the device's own
            descriptor.
        )")
        .def("_lend_line", [](const TracerSelf& self) { return native(self).lendLine(); },
             R"(
            _lend_line() -> int

            For tracer_asyncio: while an answer is awaited (a message was written since the last
            take), lends the line to the event loop for a millisecond and returns a descriptor
            that is readable when the line is (the same number for the tracer's life); the loop
            then takes with _look_and_take(), which reads the line itself, without a hand-over
            from the reader thread. -1 otherwise.
        )")
        .def("_look_and_take",
             [](const TracerSelf& self, int form) -> py::object {
                 Tracer& tracer = native(self);
                 MessageQueue taken;
                 {
                     py::gil_scoped_release release;
                     taken = tracer.lookAndTake(form == 2);
                 }
                 if (form == 1) return toTimedMessages(taken);
                 if (form == 2) return toRecords(taken);
                 return toLists(taken);
             },
             py::arg("form"), R"(
            _look_and_take(form: int) -> list

            For tracer_asyncio, once a lent line is readable: read what it holds, then take, as
            get_messages() (form 0), get_timed_messages() (1) or get_trace() (2) would.
        )")
        .def("set_lines",
             [](const TracerSelf& self, std::optional<bool> dtr, std::optional<bool> rts) {
                 Tracer& tracer = native(self);
                 py::gil_scoped_release release;
                 tracer.setModemLines(dtr, rts);
             },
             py::kw_only(), py::arg("dtr").noconvert() = py::none(), py::arg("rts").noconvert() = py::none(), R"(
            set_lines(*, dtr: bool | None = None, rts: bool | None = None) -> None

            Set DTR and/or RTS (None leaves it) in one step, in order with the messages written,
            and again whenever the device is opened anew. A change the line refuses is a line on
            standard error.
        )")
        .def("modem_lines",
             [](const TracerSelf& self) {
                 Tracer& tracer = native(self);
                 py::gil_scoped_release release;
                 return tracer.modemLines();
             },
             R"(
            modem_lines() -> Tracer.ModemLines

            Read back the modem lines: dtr, rts, cts, dsr, ri and cd, each None where it cannot
            be known (a pseudo-terminal, a raw TCP port, a closed device).
        )")
        .def("send_break",
             [](const TracerSelf& self, const py::float_& duration) {
                 Tracer& tracer = native(self);
                 const auto length = breakLength(duration);
                 py::gil_scoped_release release;
                 tracer.sendBreak(length);
             },
             py::arg("duration") = 0.25, R"(
            send_break(duration: float = 0.25) -> None

            Send a break of `duration` seconds once the messages written before it have left the
            line; messages written meanwhile follow it. Returns when it has ended.
        )")
        .def_property_readonly("running", [](const TracerSelf& self) { return native(self).isRunning(); }, R"(
            running -> bool

            True from a start() that returned True until stop(), also while the device is away.
        )")
        .def_property_readonly("connected", [](const TracerSelf& self) { return native(self).isConnected(); }, R"(
            connected -> bool

            True while the device is open and read: from a start() that returned True until
            stop(), but for the gaps in which the device went away (unplugged, hung up) and the
            tracer waits for it to come back.
        )");
}
