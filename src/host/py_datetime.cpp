// Date-time values from and to Python's datetime objects, struct_time and 9-tuples.
#include "host/py_datetime.h"

#include <datetime.h>

#include "common/exceptions.h"
#include "host/errors.h"

namespace rz::py {
namespace {

// The datetime C API (PyDateTimeAPI, one per file that includes datetime.h) and time.struct_time,
// looked up once by ImportDateTimeTypes at start-up; a conversion only reads them. Both live as
// long as the interpreter (its modules are never unloaded): the type's one reference is never
// released. Without them (an interpreter whose datetime cannot be imported) no object is a date.
PyObject* structTimeType = nullptr;

// Every check of a datetime object goes through this test. The datetime macros read PyDateTimeAPI,
// which stays null until ImportDateTimeTypes has succeeded.
bool DateTimeApiReady() { return PyDateTimeAPI != nullptr; }

// Accepts an int or an int subclass. An int beyond the range of long fails, and its overflow error
// is cleared, so the caller returns nothing and leaves no Python error pending.
bool ReadInt(PyObject* item, long& value) {
  if (!PyLong_Check(item)) return false;
  value = PyLong_AsLong(item);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// The date goes to IsValidDate, and the hour must be 0–23 and the minute and second 0–59, so a
// struct_time second of 60 is refused. The milliseconds are not checked: callers pass 0 or
// microseconds / 1000, which is at most 999.
std::optional<DateTimeValue> Encode(long year, long month, long day, long hour, long minute, long second, long ms) {
  if (!IsValidDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  return EncodeDateTime({static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                         static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second),
                         static_cast<int>(ms)});
}

}  // namespace

// Each lookup runs only while its result is still missing, so a repeated call retries only what
// failed. A failure clears the import error, and start-up goes on with no object treated as a
// date.
void ImportDateTimeTypes() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) PyErr_Clear();
  }
  if (!structTimeType) {
    // The module reference is dropped at the end of scope. The struct_time type keeps the new
    // reference from PyObject_GetAttrString.
    PyRef time = PyRef::Steal(PyImport_ImportModule("time"));
    structTimeType = time ? PyObject_GetAttrString(time.get(), "struct_time") : nullptr;
    if (!structTimeType) PyErr_Clear();
  }
}

bool IsExactDateTime(PyObject* object) {
  return object && DateTimeApiReady() && PyDateTime_CheckExact(object);
}

std::optional<DateTimeValue> EngineDateTimeFromPy(PyObject* object) {
  if (!DateTimeApiReady()) return std::nullopt;
  // PyObject_TypeCheck also accepts subclasses. Only the first six fields are read, so the
  // weekday, the day of the year and the daylight flag are ignored.
  if (structTimeType && PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(structTimeType))) {
    long parts[6] = {};
    for (int i = 0; i < 6; ++i)
      if (!ReadInt(PyTuple_GET_ITEM(object, i), parts[i])) return std::nullopt;
    return Encode(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], 0);
  }
  // This test must come before PyDate_Check, since datetime subclasses date; in the other order a
  // datetime would lose its time. Microseconds are truncated to milliseconds: 123456 becomes 123.
  if (PyDateTime_Check(object)) {
    return Encode(PyDateTime_GET_YEAR(object), PyDateTime_GET_MONTH(object), PyDateTime_GET_DAY(object),
                  PyDateTime_DATE_GET_HOUR(object), PyDateTime_DATE_GET_MINUTE(object),
                  PyDateTime_DATE_GET_SECOND(object), PyDateTime_DATE_GET_MICROSECOND(object) / 1000);
  }
  if (PyDate_Check(object))
    return Encode(PyDateTime_GET_YEAR(object), PyDateTime_GET_MONTH(object), PyDateTime_GET_DAY(object), 0, 0, 0, 0);
  // A time is a fraction of one day: 12:00:00 gives 43200000 / 86400000 = 0.5.
  if (PyTime_Check(object)) {
    return (PyDateTime_TIME_GET_HOUR(object) * 3600000.0 + PyDateTime_TIME_GET_MINUTE(object) * 60000.0 +
            PyDateTime_TIME_GET_SECOND(object) * 1000.0 + PyDateTime_TIME_GET_MICROSECOND(object) / 1000) /
           86400000.0;
  }
  // Days may be negative while seconds stay non-negative: days -1 with seconds 43200 gives -1 +
  // 0.5 = -0.5.
  if (PyDelta_Check(object)) {
    return PyDateTime_DELTA_GET_DAYS(object) +
           (PyDateTime_DELTA_GET_SECONDS(object) + PyDateTime_DELTA_GET_MICROSECONDS(object) / 1e6) / 86400.0;
  }
  return std::nullopt;
}

std::optional<DateTimeValue> NineTupleDateTime(PyObject* object) {
  if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 9) return std::nullopt;
  long items[9];
  for (int i = 0; i < 9; ++i)
    if (!ReadInt(PyTuple_GET_ITEM(object, i), items[i])) return std::nullopt;
  // Items 6 to 8 are only range-checked and never enter the result.
  if (items[6] < 0 || items[6] > 6 || items[7] < 0 || items[7] > 366 || items[8] < -1 || items[8] > 1)
    return std::nullopt;
  return Encode(items[0], items[1], items[2], items[3], items[4], items[5], 0);
}

DateTimeValue DateTimeFromPy(PyObject* object) {
  // Unlike EngineDateTimeFromPy, this refuses subclasses and drops the sub-second part.
  if (!IsExactDateTime(object)) throw EPelkException("Value is not a datetime");
  return EncodeDateTime({PyDateTime_GET_YEAR(object), PyDateTime_GET_MONTH(object), PyDateTime_GET_DAY(object),
                         PyDateTime_DATE_GET_HOUR(object), PyDateTime_DATE_GET_MINUTE(object),
                         PyDateTime_DATE_GET_SECOND(object), 0});
}

DateTimeValue DateTimeOrZeroFromPy(PyObject* object) {
  if (!object || object == Py_None) return 0;
  return DateTimeFromPy(object);
}

PyRef DateTimeToNineTuple(DateTimeValue value) {
  DateTimeParts parts = DecodeDateTime(value);
  // The ninth item is always -1, the daylight flag of struct_time.
  PyRef tuple = PyRef::Steal(Py_BuildValue("(iiiiiiiii)", parts.year, parts.month, parts.day, parts.hour,
                                           parts.minute, parts.second, DayOfWeekFromMonday(value), DayOfYear(value), -1));
  // A null tuple means Py_BuildValue has set a Python error, and CheckPythonErrorWithType is
  // called while that error is pending.
  if (!tuple) CheckPythonErrorWithType();
  return tuple;
}

}  // namespace rz::py
