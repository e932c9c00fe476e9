/* The start-up floor: a module with multi-phase initialisation that links the
 * SDK library and does nothing else, so that `import minimal` costs loading
 * one extension and the library with its own dependencies. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <kqsdk/kqsdk.h>

/* The library is a dependency of the module file (bench/build.py links it
 * with --no-as-needed); the address of one of its functions shows it. */
static int minimal_exec(PyObject *m) { return PyModule_Add(m, "kqi_init", PyLong_FromVoidPtr((void *)kqi_init)); }

static PyModuleDef_Slot slots[] = {
    {Py_mod_exec, minimal_exec},
    {0, NULL},
};

static struct PyModuleDef moduledef = {PyModuleDef_HEAD_INIT, .m_name = "minimal", .m_size = 0, .m_slots = slots};

PyMODINIT_FUNC PyInit_minimal(void) { return PyModuleDef_Init(&moduledef); }
