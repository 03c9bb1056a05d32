// ThreadSanitizer settings built into the thread-safety tests, so that the
// binary behaves the same run by hand, under ctest or as a death test's
// child: the first race report ends the process with a failing status.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }
