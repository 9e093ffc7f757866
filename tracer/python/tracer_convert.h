#pragma once
// Conversions between the tracer's results and Python objects, for the bindings alone.
#include <Python.h>

#include <chrono>
#include <optional>
#include <pybind11/pybind11.h>
#include <string>

#include "tracer.h"

namespace py = pybind11;

// The messages as lists of ints, the form get_messages() has always returned.
py::list toLists(const MessageQueue& messages);
// The messages as (time, bytes) pairs, oldest first.
py::list toTimedMessages(const MessageQueue& messages);
// Makes Tracer.Record, the named tuple toRecords() fills; call once, before toRecords().
py::object makeRecordType(const char* qualname);
// The messages and the notes between them as Tracer.Record tuples, in the order they happened.
py::list toRecords(const MessageQueue& taken);

// A message to send from anything but bytes (which the caller sends from where they are): a
// sequence of ints 0..255, or a generator, set, dict view, map or zip of them. What is refused
// raises TypeError or ValueError saying what is wrong and, for an item, which one.
Message messageFrom(const py::handle& message);

std::optional<std::chrono::steady_clock::time_point> deadlineFrom(const py::handle& timeout);
std::chrono::microseconds breakLength(const py::float_& duration);
std::string modemLinesRepr(const ModemLines& lines);
[[noreturn]] void raiseOSError(int error);
