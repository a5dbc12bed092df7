/* The floor of parse: the work that building the result dict costs when nothing has to be found,
 * so that a parser's time can be read against it. bench/run.py compiles this file and times it
 * only when the dict it builds is the one that parse must return.
 *
 *   fp = prepare([(name, source, start, end), ...])   # once, outside the timed call
 *   build(fp)                                          # -> {name: source[start:end], ...}
 *
 * prepare() does all the finding: each name is interned and hashed (a parser's name cache hands
 * out the same objects), each value is a slice of a str (the header, or the decoded text when the
 * header holds escapes) whose width is known. build() does only what no parser can avoid: a dict
 * presized for the pairs, one PyUnicode_New plus memcpy per value, one insertion per name with
 * its known hash. */

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

#if PY_VERSION_HEX >= 0x030D0000
/* 3.13 moved this declaration to the internal headers; the function is still exported. */
PyAPI_FUNC(int) _PyDict_SetItem_KnownHash(PyObject *mp, PyObject *key, PyObject *item,
                                          Py_hash_t hash);
#endif

typedef struct {
    PyObject *name;         /* interned */
    Py_hash_t hash;
    const char *data;       /* the value's first character, in its source's width */
    Py_ssize_t length;      /* characters */
    Py_UCS4 maxchar;        /* as PyUnicode_New wants it for the value's width */
    int kind;
} Pair;

typedef struct {
    PyObject *sources;      /* keeps the names and the strings that the values point into */
    Py_ssize_t count;
    Pair pairs[];
} Prepared;

static void prepared_free(PyObject *capsule) {
    Prepared *p = PyCapsule_GetPointer(capsule, NULL);
    if (p) {
        Py_XDECREF(p->sources);
        PyMem_Free(p);
    }
}

/* Fills one pair from (name, source, start, end); 0 or -1 with an exception set. */
static int prepare_pair(Pair *pair, PyObject *item, PyObject *sources) {
    PyObject *name, *source;
    Py_ssize_t start, end;
    if (!PyTuple_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "a pair is a tuple (name, source, start, end)");
        return -1;
    }
    if (!PyArg_ParseTuple(item, "UUnn;a pair is (name, source, start, end)", &name, &source,
                          &start, &end))
        return -1;
    if (start < 0 || end < start || end > PyUnicode_GET_LENGTH(source)) {
        PyErr_SetString(PyExc_ValueError, "the value's slice is outside its source");
        return -1;
    }
    Py_INCREF(name);
    PyUnicode_InternInPlace(&name);
    int kept = PyList_Append(sources, name);
    Py_DECREF(name);    /* the list holds it */
    if (kept < 0)
        return -1;
    pair->name = name;
    pair->hash = PyObject_Hash(name);
    if (pair->hash == -1)
        return -1;
    /* The value's own width decides its object's; an ASCII value in a wider source is copied
     * from a narrow copy of its own. */
    PyObject *value = PyUnicode_Substring(source, start, end);
    if (!value)
        return -1;
    pair->maxchar = PyUnicode_MAX_CHAR_VALUE(value);
    pair->kind = PyUnicode_KIND(value);
    pair->length = end - start;
    if (pair->kind != PyUnicode_KIND(source)) {
        source = value;
        start = 0;
    }
    pair->data = (const char *)PyUnicode_DATA(source) + start * pair->kind;
    kept = PyList_Append(sources, source);
    Py_DECREF(value);
    return kept;
}

static PyObject *prepare(PyObject *module, PyObject *arg) {
    (void)module;
    PyObject *items = PySequence_Fast(arg, "prepare() takes a sequence of pairs");
    if (!items)
        return NULL;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    Prepared *p = PyMem_Calloc(1, sizeof(Prepared) + (size_t)n * sizeof(Pair));
    PyObject *capsule = NULL;
    if (!p) {
        PyErr_NoMemory();
        goto done;
    }
    p->count = n;
    p->sources = PyList_New(0);
    capsule = p->sources ? PyCapsule_New(p, NULL, prepared_free) : NULL;
    if (!capsule) {
        Py_XDECREF(p->sources);
        PyMem_Free(p);
        goto done;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        if (prepare_pair(&p->pairs[i], PySequence_Fast_GET_ITEM(items, i), p->sources) < 0) {
            Py_CLEAR(capsule);
            break;
        }
    }
done:
    Py_DECREF(items);
    return capsule;
}

/* The timed call: nothing but the objects of the result. */
static PyObject *build(PyObject *module, PyObject *capsule) {
    (void)module;
    const Prepared *p = PyCapsule_GetPointer(capsule, NULL);
    if (!p)
        return NULL;
    PyObject *dict = _PyDict_NewPresized(p->count);
    if (!dict)
        return NULL;
    for (Py_ssize_t i = 0; i < p->count; i++) {
        const Pair *pair = &p->pairs[i];
        PyObject *value = PyUnicode_New(pair->length, pair->maxchar);
        if (!value)
            goto fail;
        memcpy(PyUnicode_DATA(value), pair->data, (size_t)(pair->length * pair->kind));
        int r = _PyDict_SetItem_KnownHash(dict, pair->name, value, pair->hash);
        Py_DECREF(value);
        if (r < 0)
            goto fail;
    }
    return dict;
fail:
    Py_DECREF(dict);
    return NULL;
}

static PyMethodDef methods[] = {
    {"prepare", prepare, METH_O, "prepare([(name, source, start, end), ...]) -> a prepared header"},
    {"build", build, METH_O, "build(prepared) -> the dict of its pairs"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, .m_name = "_floor", .m_size = 0, .m_methods = methods,
};

PyMODINIT_FUNC PyInit__floor(void) {
    return PyModule_Create(&module);
}
