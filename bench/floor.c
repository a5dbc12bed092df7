/* The floor of parse: the work that building the result dict costs when nothing has to be found,
 * so that a parser's time can be read against it. bench/run.py compiles this file and times it
 * only when the dict it builds is the one that parse must return.
 *
 *   fp = prepare([(name, source, start, end), ...])   # once, outside the timed call
 *   build(fp)                                          # -> {name: source[start:end], ...}
 *   fp = prepare([(name, header, start, end, decoded), ...])
 *   build(fp)                                          # -> {name: decoded, ...}, decoding
 *
 * prepare() does all the finding: each name is interned and hashed (a parser's name cache hands
 * out the same objects), each value is a slice of a str whose width is known. build() does only
 * what no parser can avoid: a dict presized for the pairs, one PyUnicode_New per value, one
 * insertion per name with its known hash. A plain value is one memcpy. In the decoding form, a
 * value given with its decoded text is decoded from the header at build time: prepare() finds
 * its escapes (%XX runs that make one character, a backslash and the character it escapes, an
 * octal escape), its decoded length and its widest character; build() copies the runs between
 * escapes and decodes each escape's digits, straight into the new string. */

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

#if PY_VERSION_HEX >= 0x030D0000
/* 3.13 moved this declaration to the internal headers; the function is still exported. */
PyAPI_FUNC(int) _PyDict_SetItem_KnownHash(PyObject *mp, PyObject *key, PyObject *item,
                                          Py_hash_t hash);
#endif

/* One escape of a value decoded at build time, after `plain` characters as they are. */
enum { PERCENT, BACKSLASH, OCTAL };
typedef struct {
    Py_ssize_t plain;
    int kind;               /* PERCENT: `length` / 3 escapes of one UTF-8 character */
    int length;             /* characters of the escape */
} Escape;

typedef struct {
    PyObject *name;         /* interned */
    Py_hash_t hash;
    const char *data;       /* the value's first character, in its source's width */
    Py_ssize_t length;      /* characters of the result */
    Py_UCS4 maxchar;        /* as PyUnicode_New wants it for the value's width */
    int kind;               /* of the result; of `data` too unless the value is decoded */
    /* Decoded at build time: the source's kind, its escapes, the characters after the last. */
    int source_kind;
    Py_ssize_t escape_count, tail;
    Escape *escapes;
} Pair;

typedef struct {
    PyObject *sources;      /* keeps the names and the strings that the values point into */
    Py_ssize_t count;
    Pair pairs[];
} Prepared;

static void prepared_free(PyObject *capsule) {
    Prepared *p = PyCapsule_GetPointer(capsule, NULL);
    if (p) {
        for (Py_ssize_t i = 0; i < p->count; i++)
            PyMem_Free(p->pairs[i].escapes);
        Py_XDECREF(p->sources);
        PyMem_Free(p);
    }
}

static int hex_digit(Py_UCS4 c) {
    if (c >= '0' && c <= '9')
        return (int)(c - '0');
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
        return (int)((c | 0x20) - 'a' + 10);
    return -1;
}

/* The escapes of source[start:end], found as a parser finds them; 0, or -1 with an exception set
 * for text that this floor does not decode. */
static int find_escapes(Pair *pair, PyObject *source, Py_ssize_t start, Py_ssize_t end) {
    const int kind = PyUnicode_KIND(source);
    const void *data = PyUnicode_DATA(source);
    pair->escapes = PyMem_Calloc((size_t)(end - start) + 1, sizeof(Escape));
    if (!pair->escapes) {
        PyErr_NoMemory();
        return -1;
    }
    Py_ssize_t run = 0, n = 0;
    for (Py_ssize_t i = start; i < end;) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        int length = 0, what = PERCENT;
        if (c == '%') {
            /* One character of UTF-8: its lead byte tells how many escapes follow. */
            const int lead = end - i >= 3 ? hex_digit(PyUnicode_READ(kind, data, i + 1)) << 4 |
                                                hex_digit(PyUnicode_READ(kind, data, i + 2))
                                          : -1;
            const int bytes = lead < 0 ? 0 : lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            length = 3 * bytes;
        } else if (c == '\\') {
            const Py_UCS4 d = end - i >= 2 ? PyUnicode_READ(kind, data, i + 1) : 0;
            what = d >= '0' && d <= '3' ? OCTAL : BACKSLASH;
            length = 2;
            while (what == OCTAL && length < 4 && i + length < end &&
                   PyUnicode_READ(kind, data, i + length) - '0' < 8)
                length++;
        } else {
            run++;
            i++;
            continue;
        }
        if (length == 0 || i + length > end) {
            PyErr_SetString(PyExc_ValueError, "a malformed escape: the floor decodes none");
            return -1;
        }
        pair->escapes[n++] = (Escape){run, what, length};
        run = 0;
        i += length;
    }
    pair->escape_count = n;
    pair->tail = run;
    return 0;
}

/* Fills one pair from (name, source, start, end); 0 or -1 with an exception set. */
static int prepare_pair(Pair *pair, PyObject *item, PyObject *sources) {
    PyObject *name, *source, *decoded = NULL;
    Py_ssize_t start, end;
    if (!PyTuple_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "a pair is a tuple (name, source, start, end)");
        return -1;
    }
    if (!PyArg_ParseTuple(item, "UUnn|U;a pair is (name, source, start, end[, decoded])", &name,
                          &source, &start, &end, &decoded))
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
    if (decoded) {
        pair->length = PyUnicode_GET_LENGTH(decoded);
        pair->maxchar = PyUnicode_MAX_CHAR_VALUE(decoded);
        pair->kind = PyUnicode_KIND(decoded);
        pair->source_kind = PyUnicode_KIND(source);
        pair->data = (const char *)PyUnicode_DATA(source) + start * pair->source_kind;
        if (find_escapes(pair, source, start, end) < 0)
            return -1;
        return PyList_Append(sources, source);
    }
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

/* Hex digit values by byte, 0 for others (prepare() let through only digits). */
static unsigned char hex_value[256];

/* decode_into for one-byte text to one-byte text, the usual case: the runs by memcpy, each
 * escape's digits by table. */
static void decode_narrow(const Pair *pair, unsigned char *to) {
    const unsigned char *in = (const unsigned char *)pair->data;
    for (Py_ssize_t e = 0; e < pair->escape_count; e++) {
        const Escape *x = &pair->escapes[e];
        memcpy(to, in, (size_t)x->plain);
        to += x->plain;
        in += x->plain;
        unsigned cp;
        if (x->kind == PERCENT) {
            cp = (unsigned)(hex_value[in[1]] << 4 | hex_value[in[2]]);
            if (x->length == 6)     /* the one width of two bytes below U+0100 */
                cp = (cp & 0x1F) << 6 | ((hex_value[in[4]] << 4 | hex_value[in[5]]) & 0x3F);
        } else if (x->kind == BACKSLASH) {
            cp = in[1];
        } else {
            cp = 0;
            for (int k = 1; k < x->length; k++)
                cp = cp << 3 | (unsigned)(in[k] - '0');
        }
        *to++ = (unsigned char)cp;
        in += x->length;
    }
    memcpy(to, in, (size_t)pair->tail);
}

/* Writes the value of `pair` into `out`, decoding its escapes. */
static void decode_into(const Pair *pair, PyObject *out) {
    const int in_kind = pair->source_kind, out_kind = pair->kind;
    if (in_kind == 1 && out_kind == 1) {
        decode_narrow(pair, PyUnicode_DATA(out));
        return;
    }
    const char *in = pair->data;
    char *to = PyUnicode_DATA(out);
    Py_ssize_t o = 0;
    for (Py_ssize_t e = 0; e <= pair->escape_count; e++) {
        const Py_ssize_t plain = e < pair->escape_count ? pair->escapes[e].plain : pair->tail;
        if (in_kind == out_kind) {
            memcpy(to + o * out_kind, in, (size_t)(plain * in_kind));
        } else {
            for (Py_ssize_t k = 0; k < plain; k++)
                PyUnicode_WRITE(out_kind, to, o + k, PyUnicode_READ(in_kind, in, k));
        }
        o += plain;
        in += plain * in_kind;
        if (e == pair->escape_count)
            break;
        const Escape *x = &pair->escapes[e];
#define AT(k) PyUnicode_READ(in_kind, in, (k))
        Py_UCS4 cp;
        if (x->kind == PERCENT) {
            cp = (Py_UCS4)(hex_digit(AT(1)) << 4 | hex_digit(AT(2)));
            if (x->length > 3) {
                cp &= 0x3Fu >> (x->length / 3 - 1);
                for (int k = 3; k < x->length; k += 3)
                    cp = cp << 6 | (Py_UCS4)((hex_digit(AT(k + 1)) << 4 | hex_digit(AT(k + 2))) & 0x3F);
            }
        } else if (x->kind == BACKSLASH) {
            cp = AT(1);
        } else {
            cp = 0;
            for (int k = 1; k < x->length; k++)
                cp = cp << 3 | (AT(k) - '0');
        }
#undef AT
        PyUnicode_WRITE(out_kind, to, o, cp);
        o++;
        in += x->length * in_kind;
    }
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
        if (pair->escapes)
            decode_into(pair, value);
        else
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
    for (int c = 0; c < 256; c++)
        hex_value[c] = hex_digit((Py_UCS4)c) < 0 ? 0 : (unsigned char)hex_digit((Py_UCS4)c);
    return PyModule_Create(&module);
}
