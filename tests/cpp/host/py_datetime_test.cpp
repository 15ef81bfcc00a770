// Date conversion set-up from several threads at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "host/gil.h"
#include "host/py_datetime.h"
#include "host/py_ref.h"
#include "support/slowdown.h"

namespace rz::py {
namespace {

// The first thread to look up time.struct_time imports "time"; an import finder makes that import
// wait, with the lock released, until a second thread has started its own first use. The second
// thread then holds the lock: the first use must not make it wait for the first thread.
TEST(PyDateTime, FirstUseFromTwoThreadsAtOnceCompletes) {
  PyRef globals = PyRef::Steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef setUp = PyRef::Steal(PyRun_String(R"py(
import datetime, sys, threading
second_started = threading.Event()
class SlowTime:
    armed = True
    def find_spec(self, name, path=None, target=None):
        if name == "time" and SlowTime.armed:
            SlowTime.armed = False
            second_started.wait(60)
        return None
sys.modules.pop("time", None)
sys.meta_path.insert(0, SlowTime())
saved_interval = sys.getswitchinterval()
sys.setswitchinterval(100)  # the second thread keeps the lock until it blocks of its own accord
)py", Py_file_input, globals.get(), globals.get()));
  ASSERT_TRUE(setUp) << (PyErr_Print(), "set-up failed");
  PyObject* event = PyDict_GetItemString(globals.get(), "second_started");

  auto both = std::async(std::launch::async, [&] {
    std::thread first([&] { WithInterpreterLock([&] { EngineDateTimeFromPy(Py_None); }); });
    std::thread second([&] { WithInterpreterLock([&] {
      // The first thread may not have started its import yet: wait for its finder to be entered.
      auto armed = [&] {
        return PyRef::Steal(PyRun_String("SlowTime.armed", Py_eval_input, globals.get(), globals.get())).get() ==
               Py_True;
      };
      while (armed()) WithoutInterpreterLock([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
      PyRef set = PyRef::Steal(PyObject_CallMethod(event, "set", nullptr));
      EngineDateTimeFromPy(Py_None);
    }); });
    first.join();
    second.join();
  });
  bool finished = WithoutInterpreterLock(
      [&] { return both.wait_for(test::Stretched(std::chrono::seconds(120))) == std::future_status::ready; });
  if (!finished) {
    // The two threads never return: report and end the process, nothing else can run in it.
    std::fputs("FAILED: the two threads wait on each other\n", stderr);
    std::_Exit(1);
  }
  PyRef restore = PyRef::Steal(PyRun_String("sys.setswitchinterval(saved_interval); sys.meta_path.remove(sys.meta_path[0])",
                                            Py_file_input, globals.get(), globals.get()));
  EXPECT_TRUE(restore);
  // The type looked up is the struct_time of the time module now imported.
  PyRef now = PyRef::Steal(PyRun_String("__import__('time').localtime(0)", Py_eval_input, globals.get(), globals.get()));
  EXPECT_TRUE(EngineDateTimeFromPy(now.get()).has_value());
}

}  // namespace
}  // namespace rz::py
