// Between the tracer's results and Python's objects: messages as lists of ints, as (time, bytes)
// pairs or as Tracer.Record named tuples, and the arguments that need more than pybind11's own
// conversions (a message to send, a wait's timeout, a break's length).
#include "python/tracer_convert.h"

#include <pybind11/stl.h>

#include <array>
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "python/tracer_docs.h"

namespace {

// A list of ints per message, built straight from the bytes: pybind11's generic conversion
// costs several times more per element. The ints 0..255 are the interpreter's shared small
// ints, looked up in a table rather than made for each byte.
struct SmallInts {
    std::array<PyObject*, 256> ints{};
    // The interpreter never counts references to immortal objects (an increment is a no-op for
    // them), so when all of them are, a list is filled without touching each int.
    bool immortal = true;

    SmallInts() {
        for (std::size_t i = 0; i < ints.size(); ++i) {
            ints[i] = PyLong_FromSize_t(i);
            immortal = immortal && PyUnstable_IsImmortal(ints[i]);
        }
    }
};

PyObject* newRef(PyObject* object) {
    if (!object) throw py::error_already_set();
    return object;
}

// Seconds since the epoch, as time.time() gives them.
PyObject* seconds(std::int64_t time) { return newRef(PyFloat_FromDouble(static_cast<double>(time) / 1e9)); }

PyObject* bytesOf(std::span<const std::uint8_t> data) {
    return newRef(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
}

// Tracer.Record: a named tuple made in C, so that a record costs what a tuple does.
PyTypeObject* recordType = nullptr;

PyStructSequence_Field recordFields[] = {
    {"time", docs::recordTime},
    {"time_ns", docs::recordTimeNs},
    {"kind", docs::recordKind},
    {"data", docs::recordData},
    {"detail", docs::recordDetail},
    {nullptr, nullptr},
};

PyStructSequence_Desc recordDescription = {
    "Tracer.Record",
    docs::record,
    recordFields,
    5,
};

// The kinds' names, made with the type (at import, on one thread) and kept: callers on many
// threads only read them.
constexpr std::size_t kindCount = static_cast<std::size_t>(TraceRecord::Kind::lost) + 1;
std::array<PyObject*, kindCount> kindNames{};

PyObject* kindText(TraceRecord::Kind kind) { return Py_NewRef(kindNames[static_cast<std::size_t>(kind)]); }

PyObject* newRecord(TraceRecord::Kind kind, std::int64_t time, std::span<const std::uint8_t> data, const std::string& detail) {
    py::object entry = py::reinterpret_steal<py::object>(newRef(PyStructSequence_New(recordType)));
    PyStructSequence_SetItem(entry.ptr(), 0, seconds(time));
    PyStructSequence_SetItem(entry.ptr(), 1, newRef(PyLong_FromLongLong(time)));
    PyStructSequence_SetItem(entry.ptr(), 2, kindText(kind));
    PyStructSequence_SetItem(entry.ptr(), 3, bytesOf(data));
    PyStructSequence_SetItem(entry.ptr(), 4,
                             newRef(PyUnicode_DecodeUTF8(detail.data(), static_cast<Py_ssize_t>(detail.size()), "replace")));
    return entry.release().ptr();
}

}  // namespace

py::list toLists(const MessageQueue& messages) {
    static const SmallInts table;
    py::list result(messages.size());
    Py_ssize_t at = 0;
    messages.forEach([&](std::span<const std::uint8_t> message) {
        py::list bytes(message.size());
        PyObject** items = reinterpret_cast<PyListObject*>(bytes.ptr())->ob_item;
        if (table.immortal) {
            for (std::size_t j = 0; j < message.size(); ++j) items[j] = table.ints[message[j]];
        } else {
            for (std::size_t j = 0; j < message.size(); ++j) items[j] = Py_NewRef(table.ints[message[j]]);
        }
        PyList_SET_ITEM(result.ptr(), at++, bytes.release().ptr());
    });
    return result;
}

// (time, bytes) per message, oldest first.
py::list toTimedMessages(const MessageQueue& messages) {
    py::list result(messages.size());
    Py_ssize_t at = 0;
    messages.forEachTimed([&](std::span<const std::uint8_t> message, std::int64_t time) {
        py::tuple pair(2);
        PyTuple_SET_ITEM(pair.ptr(), 0, seconds(time));
        PyTuple_SET_ITEM(pair.ptr(), 1, bytesOf(message));
        PyList_SET_ITEM(result.ptr(), at++, pair.release().ptr());
    });
    return result;
}

// Tracer.Record: a named tuple made in C, so that a record costs what a tuple does.
py::object makeRecordType(const char* qualname) {
    for (std::size_t i = 0; i < kindCount; ++i) {
        const auto kind = static_cast<TraceRecord::Kind>(i);
        const char* text = kind == TraceRecord::Kind::received ? "rx" : kind == TraceRecord::Kind::sent ? "tx" : kindName(kind);
        kindNames[i] = newRef(PyUnicode_InternFromString(text));
    }
    recordType = PyStructSequence_NewType(&recordDescription);
    if (!recordType) throw py::error_already_set();
    py::object type = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(recordType));
    type.attr("__qualname__") = qualname;
    return type;
}

py::list toRecords(const MessageQueue& taken) {
    py::list result;
    taken.forEachInOrder(
        [&](std::span<const std::uint8_t> message, std::int64_t time) {
            py::object entry = py::reinterpret_steal<py::object>(newRecord(TraceRecord::Kind::received, time, message, {}));
            result.append(entry);
        },
        [&](const TraceRecord& noted) {
            py::object entry = py::reinterpret_steal<py::object>(newRecord(noted.kind, noted.time, noted.data, noted.detail));
            result.append(entry);
        });
    return result;
}

namespace {

std::string typeName(const py::handle& object) { return Py_TYPE(object.ptr())->tp_name; }

// An item as repr() shows it, or said in words where repr() refuses (an int beyond the digit limit).
std::string shown(const py::handle& item) {
    PyObject* text = PyObject_Repr(item.ptr());
    if (!text) {
        PyErr_Clear();
        return PyLong_Check(item.ptr()) ? "an int too long to show" : "a " + typeName(item) + " that repr() refuses";
    }
    const py::str owned = py::reinterpret_steal<py::str>(text);
    return owned.cast<std::string>();
}

// Why item `index` was refused: a number outside 0..255, or no int at all. pybind11 takes a
// number that is not a float through int(); so is it told here.
[[noreturn]] void refuseItem(const py::handle& item, std::size_t index) {
    const std::string at = "message[" + std::to_string(index) + "] is ";
    if (!PyFloat_Check(item.ptr()) && PyNumber_Check(item.ptr())) {
        PyObject* value = PyIndex_Check(item.ptr()) ? PyNumber_Index(item.ptr()) : PyNumber_Long(item.ptr());
        if (value) {
            Py_DECREF(value);
            throw py::value_error(at + shown(item) + ", not in 0..255");
        }
        PyErr_Clear();
    }
    throw py::type_error(at + "a " + typeName(item) + ", not an int 0..255");
}

}  // namespace

Message messageFrom(const py::handle& message) {
    if (!py::detail::object_is_convertible_to_std_vector(message))
        throw py::type_error("a message is bytes or a sequence of ints 0..255, not " + typeName(message));
    // Read once, as pybind11 itself would: a generator, set or view is taken into a tuple first,
    // so that a refused item can still be named after the conversion has passed it.
    py::object items = py::reinterpret_borrow<py::object>(message);
    if (!py::isinstance<py::sequence>(message)) items = py::tuple(py::reinterpret_borrow<py::iterable>(message));
    py::detail::make_caster<Message> caster;
    if (caster.load(items, true)) return py::detail::cast_op<Message&&>(std::move(caster));
    std::size_t index = 0;
    for (const py::handle item : items) {
        if (!py::detail::make_caster<std::uint8_t>().load(item, true)) refuseItem(item, index);
        ++index;
    }
    // Every item passed on the second look: the sequence changed between the two.
    throw py::type_error("a message is bytes or a sequence of ints 0..255");
}

// When a wait given `timeout` seconds ends: none for None (or a timeout beyond any run).
std::optional<std::chrono::steady_clock::time_point> deadlineFrom(const py::handle& timeout) {
    if (timeout.is_none()) return std::nullopt;
    const double seconds = PyFloat_AsDouble(timeout.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error("timeout must be a number of seconds or None, not " +
                             std::string(Py_TYPE(timeout.ptr())->tp_name));
    }
    if (std::isnan(seconds) || seconds < 0)
        throw py::value_error("timeout must be a number of seconds, 0 or more, or None; got " +
                              py::repr(timeout).cast<std::string>());
    constexpr double forever = 1e9;  // some 30 years: no limit
    if (seconds >= forever) return std::nullopt;
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// A break's length from `duration` seconds.
std::chrono::microseconds breakLength(const py::float_& duration) {
    const double seconds = duration;
    if (std::isnan(seconds) || seconds < 0)
        throw py::value_error("duration must be a number of seconds, 0 or more; got " +
                              py::repr(duration).cast<std::string>());
    constexpr double longest = 1e9;  // some 30 years: until stop()
    return std::chrono::microseconds(static_cast<std::int64_t>(std::min(seconds, longest) * 1e6));
}

std::string modemLinesRepr(const ModemLines& lines) {
    const auto one = [](const char* name, const std::optional<bool>& value) {
        return std::string(name) + "=" + (!value ? "None" : *value ? "True" : "False");
    };
    return "ModemLines(" + one("dtr", lines.dtr) + ", " + one("rts", lines.rts) + ", " + one("cts", lines.cts) + ", " +
           one("dsr", lines.dsr) + ", " + one("ri", lines.ri) + ", " + one("cd", lines.cd) + ")";
}

[[noreturn]] void raiseOSError(int error) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

