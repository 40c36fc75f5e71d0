# Warnings for the project's own targets; third-party headers come in as system includes.
function(quillmarsh_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion -Wodr)
  if(QM_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
    # The one-definition check runs when the optimiser links the files together.
    target_link_options(${target} PRIVATE -Werror=odr)
  endif()
endfunction()
