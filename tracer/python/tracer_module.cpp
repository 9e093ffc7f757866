#include <Python.h>

#include <optional>
#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "tracer.h"
#include "python/tracer_convert.h"
#include "python/tracer_docs.h"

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

// Tracer.Record as the signatures name it (the named tuple is made in tracer_convert.cpp).
class RecordObject : public py::object {
public:
    using py::object::object;
};

// What _look_and_take() returns: as get_messages(), get_timed_messages() or get_trace() would.
enum class Form { messages, timedMessages, trace };

}  // namespace

namespace pybind11::detail {
template <>
struct handle_type_name<TracerSelf> {
    static constexpr auto name = const_name("Tracer.Tracer");
};
template <>
struct handle_type_name<RecordObject> {
    static constexpr auto name = const_name("Tracer.Tracer.Record");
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

// The members, one function each, bound by the table in the module block below. The interpreter
// lock is held on entry; the members that may wait on the line release it around the wait.
namespace members {

std::unique_ptr<Tracer> make(const std::string& port, std::uint32_t baud, std::optional<bool> dtr, std::optional<bool> rts,
                             bool lowLatency, bool exactTimes, std::optional<std::shared_ptr<SharedReader>> reader) {
    return std::make_unique<Tracer>(port, baud, LineOptions{dtr, rts, lowLatency}, exactTimes, "/sys",
                                    reader ? std::move(*reader) : nullptr);
}


// Without the interpreter lock: connecting to a remote port takes a while, and stop() from
// another thread must be able to call it off; stop() itself may wait for a writer.
bool start(const TracerSelf& self) {
    Tracer& tracer = native(self);
    py::gil_scoped_release release;
    return tracer.start();
}

void stop(const TracerSelf& self) {
    Tracer& tracer = native(self);
    py::gil_scoped_release release;
    tracer.stop();
}

// A take converted, its storage then handed back for the next messages.
template <class Convert>
py::list converted(Tracer& tracer, MessageQueue taken, Convert convert) {
    py::list out = convert(taken);
    tracer.recycle(std::move(taken));
    return out;
}

py::typing::List<py::typing::List<int>> getMessages(const TracerSelf& self) {
    Tracer& tracer = native(self);
    return converted(tracer, tracer.takeMessages(), toLists);
}

py::typing::List<py::typing::Tuple<float, py::bytes>> getTimedMessages(const TracerSelf& self) {
    Tracer& tracer = native(self);
    return converted(tracer, tracer.takeMessages(), toTimedMessages);
}

py::typing::List<RecordObject> getTrace(const TracerSelf& self) {
    Tracer& tracer = native(self);
    return converted(tracer, tracer.takeMessages(true), toRecords);
}

// Converted with the lock held, written without it.
void writeMessage(const TracerSelf& self, const py::object& message) {
    Tracer& tracer = native(self);
    // pybind11's sequence conversion refuses bytes. They are immutable and `message` keeps them
    // alive, so they are sent from where they are.
    if (PyBytes_Check(message.ptr())) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(message.ptr()));
        const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(message.ptr()));
        py::gil_scoped_release release;
        tracer.writeMessage(data, size);
        return;
    }
    const Message bytes = messageFrom(message);
    py::gil_scoped_release release;
    tracer.writeMessage(bytes);
}

bool wait(const TracerSelf& self, const py::typing::Optional<py::float_>& timeout) {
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
}

int fileno(const TracerSelf& self) {
    const int handle = native(self).readyDescriptor();
    if (handle < 0) raiseOSError(errno);
    return handle;
}

int lendLine(const TracerSelf& self) { return native(self).lendLine(); }

py::typing::List<py::object> lookAndTake(const TracerSelf& self, Form form) {
    Tracer& tracer = native(self);
    MessageQueue taken;
    {
        py::gil_scoped_release release;
        taken = tracer.lookAndTake(form == Form::trace);
    }
    switch (form) {
        case Form::timedMessages: return converted(tracer, std::move(taken), toTimedMessages);
        case Form::trace: return converted(tracer, std::move(taken), toRecords);
        case Form::messages: break;
    }
    return converted(tracer, std::move(taken), toLists);
}

void setLines(const TracerSelf& self, std::optional<bool> dtr, std::optional<bool> rts) {
    Tracer& tracer = native(self);
    py::gil_scoped_release release;
    tracer.setModemLines(dtr, rts);
}

ModemLines modemLines(const TracerSelf& self) {
    Tracer& tracer = native(self);
    py::gil_scoped_release release;
    return tracer.modemLines();
}

void sendBreak(const TracerSelf& self, const py::float_& duration) {
    Tracer& tracer = native(self);
    const auto length = breakLength(duration);
    py::gil_scoped_release release;
    tracer.sendBreak(length);
}

bool running(const TracerSelf& self) { return native(self).isRunning(); }

bool connected(const TracerSelf& self) { return native(self).isConnected(); }

py::object lastError(const TracerSelf& self) {
    const Tracer& tracer = native(self);
    const std::optional<OpenError> error = tracer.startError();
    if (!error) return py::none();
    // OSError picks its subclass from the number, as for the system's own calls.
    return py::reinterpret_borrow<py::object>(PyExc_OSError)(error->number, error->text, tracer.portName());
}

bool sameLines(const ModemLines& a, const ModemLines& b) { return a == b; }

}  // namespace members
}  // namespace

PYBIND11_MODULE(Tracer, m) {
    py::class_<Tracer> tracer(m, "Tracer", docs::tracer);
    tracer.attr("Record") = makeRecordType("Tracer.Record");
    // Nested in the class: the module's only attribute stays the class.
    py::class_<ModemLines>(tracer, "ModemLines", docs::modemLines)
        .def_readonly("dtr", &ModemLines::dtr)
        .def_readonly("rts", &ModemLines::rts)
        .def_readonly("cts", &ModemLines::cts)
        .def_readonly("dsr", &ModemLines::dsr)
        .def_readonly("ri", &ModemLines::ri)
        .def_readonly("cd", &ModemLines::cd)
        .def("__eq__", &members::sameLines)
        .def("__repr__", &modemLinesRepr);
    py::class_<SharedReader, std::shared_ptr<SharedReader>>(tracer, "Reader", docs::reader)
        .def(py::init<>());
    py::native_enum<Form>(tracer, "_Form", "enum.IntEnum", docs::form)
        .value("messages", Form::messages)
        .value("timed_messages", Form::timedMessages)
        .value("trace", Form::trace)
        .finalize();
    tracer
        .def(py::init(&members::make), py::arg("port"), py::arg("baud"), py::kw_only(), py::arg("dtr").noconvert() = py::none(),
             py::arg("rts").noconvert() = py::none(), py::arg("low_latency").noconvert() = true,
             py::arg("exact_times").noconvert() = true, py::arg("reader") = py::none())
        .def("start", &members::start, docs::start)
        .def("stop", &members::stop, docs::stop)
        .def("get_messages", &members::getMessages, docs::getMessages)
        .def("get_timed_messages", &members::getTimedMessages, docs::getTimedMessages)
        .def("get_trace", &members::getTrace, docs::getTrace)
        .def("write_message", &members::writeMessage, py::arg("message"), docs::writeMessage)
        .def("wait", &members::wait, py::arg("timeout") = py::none(), docs::wait)
        .def("fileno", &members::fileno, docs::fileno)
        .def("_lend_line", &members::lendLine, docs::lendLine)
        .def("_look_and_take", &members::lookAndTake, py::arg("form"), docs::lookAndTake)
        .def("set_lines", &members::setLines, py::kw_only(), py::arg("dtr").noconvert() = py::none(),
             py::arg("rts").noconvert() = py::none(), docs::setLines)
        .def("modem_lines", &members::modemLines, docs::modemLinesNow)
        .def("send_break", &members::sendBreak, py::arg("duration") = 0.25, docs::sendBreak)
        .def_property_readonly("running", &members::running, docs::running)
        .def_property_readonly("connected", &members::connected, docs::connected)
        .def_property_readonly("last_error", &members::lastError, docs::lastError);
}
