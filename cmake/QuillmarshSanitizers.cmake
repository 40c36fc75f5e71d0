# ASan and UBSan for every target of the project. The interpreter itself is not instrumented,
# so the test run preloads the ASan runtime (see the Makefile's asan target).
if(QM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
