// The frameworks' own cookie rules, for tarnwick_adapters._native: each
// function gives what its framework's parser gives for the same str, and
// raises what it raises.
#pragma once

#include "module/ref.h"

namespace tarnwick {

// werkzeug.sansio.http.parse_cookie: a list of every (name, value) pair in
// order, for the framework's multi-dict.
PyObject* werkzeug_cookies(PyObject* module, PyObject* text);
// django.http.parse_cookie, which Starlette's cookie_parser copies: a dict.
PyObject* django_cookies(PyObject* module, PyObject* text);

}  // namespace tarnwick
