/* Restarts the interpreter in one process: each argument is one runtime's
   round (initialise, run the code, finalise). A round given as --sub CODE
   first runs CODE in a sub-interpreter of that runtime. Prints one line a
   round and exits 1 if any code raised. */
#include <Python.h>

#include <stdio.h>
#include <string.h>

static int run_in_subinterpreter(const char* code) {
  PyThreadState* main_state = PyThreadState_Get();
  PyThreadState* sub = Py_NewInterpreter();
  if (!sub) return -1;
  int rc = PyRun_SimpleString(code);
  Py_EndInterpreter(sub);
  PyThreadState_Swap(main_state);
  return rc;
}

int main(int argc, char** argv) {
  int failed = 0, round = 0;
  for (int k = 1; k < argc; ++k) {
    const char* sub = NULL;
    if (strcmp(argv[k], "--sub") == 0 && k + 2 < argc) {
      sub = argv[k + 1];
      k += 2;
    }
    Py_Initialize();
    int rc = sub ? run_in_subinterpreter(sub) : 0;
    if (rc == 0) rc = PyRun_SimpleString(argv[k]);
    if (Py_FinalizeEx() < 0) rc = -1;
    printf("round %d: %s\n", ++round, rc == 0 ? "ok" : "failed");
    fflush(stdout);
    failed |= rc != 0;
  }
  return failed;
}
