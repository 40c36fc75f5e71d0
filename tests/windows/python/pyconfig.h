/* The interpreter's build settings as its headers look at them in a 64-bit Windows build, for
   compiling the bindings' Windows branches against Debian's headers: long is 32 bits and
   wchar_t 16 (LLP64), threads are Windows' own, and the interpreter is a DLL whose functions an
   extension imports. Only what the headers need; nothing built with it is linked. */
#ifndef Py_PYCONFIG_H
#define Py_PYCONFIG_H

#define MS_WINDOWS
#define NT_THREADS

#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_WCHAR_T 2

/* The wide-character calls (PyUnicode_AsWideCharString) are declared only with this. */
#define HAVE_WCHAR_H 1
#define HAVE_STDDEF_H 1

#endif /* Py_PYCONFIG_H */
