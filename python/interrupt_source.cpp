// Ctrl-C for long C++ work: the process-wide interrupt source of the core
// (base/interrupt.hpp) runs Python's signal handlers, and the translator
// turns Interrupted into the exception a handler raised (KeyboardInterrupt
// for SIGINT's default handler).
//
// Signal handlers run only on the main thread, so the source answers
// "go on" at once on every other thread (the background compiler's
// included). On the main thread it calls PyErr_CheckSignals, taking the
// interpreter lock first when the caller released it (a wait for a kernel);
// a handler that raises leaves its exception pending in the thread's state
// and says stop. During finalisation nothing is asked.
//
//   eq.jacobian(x)   # a plan of 10^8 entries; Ctrl-C -> KeyboardInterrupt,
//                    # the equation as it was before the call
#include <pybind11/pybind11.h>

#include "base/interrupt.hpp"
#include "python/registration.hpp"

namespace vor::py {
namespace {

unsigned long main_thread = 0;  // threading.main_thread().ident, set at import

bool run_signal_handlers() noexcept {
  if (PyThread_get_thread_ident() != main_thread) return false;
  if (PyGILState_Check()) return PyErr_CheckSignals() != 0;
  if (Py_IsFinalizing()) return false;
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(state);
  return raised;
}

void translate(std::exception_ptr in_flight) {
  try {
    std::rethrow_exception(in_flight);
  } catch (const Interrupted&) {
    // The handler's exception is pending; another source may have stopped
    // the work without one.
    if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
  }
}

}  // namespace

void register_interrupts(pyb::module_&) {
  main_thread =
      pyb::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  pyb::register_exception_translator(&translate);
  install_interrupt_source(&run_signal_handlers);
}

}  // namespace vor::py
