# Our own code builds without warnings.
function(orvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
