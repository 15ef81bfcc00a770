// Python's date and time objects as date-time values, through CPython's datetime C API.
#pragma once

#include <optional>

#include "common/dates/date_time_value.h"
#include "host/py_ref.h"

namespace rz::py {

// Imports datetime and time and looks up what the conversions below use: once, at start-up
// (core/startup.cpp), on the importing thread, before sys.path is restricted. No conversion
// imports, on any thread: at exit an import races the interpreter's finalisation, which frees the
// import machinery's locks under a thread waiting in them (scripts/check-imports.py keeps the
// rule). Until it has run, or when datetime cannot be imported, no object is a date.
void ImportDateTimeTypes();

// True when the object's type is exactly datetime.datetime (not a subclass).
bool IsExactDateTime(PyObject* object);
// The engine's date reading: a time.struct_time, datetime.datetime (to the millisecond),
// datetime.date, datetime.time or datetime.timedelta; nothing for any other object.
std::optional<DateTimeValue> EngineDateTimeFromPy(PyObject* object);
// A tuple of nine ints (year, month, day, hour, minute, second, weekday, day of the year,
// daylight flag) in their ranges: the date-time of its first six items.
std::optional<DateTimeValue> NineTupleDateTime(PyObject* object);
// A datetime.datetime of exactly that type, to the second; anything else fails with
// "Value is not a datetime".
DateTimeValue DateTimeFromPy(PyObject* object);
// No object or None gives 0; anything else as DateTimeFromPy.
DateTimeValue DateTimeOrZeroFromPy(PyObject* object);
// (year, month, day, hour, minute, second, weekday with Monday = 0, day of the year, -1).
PyRef DateTimeToNineTuple(DateTimeValue value);

}  // namespace rz::py
