# GCC 12's standard library draws false positives when inlined into some callers: -Wrestrict from
# std::string's operator+ with a C string (GCC bug 105329), -Wstringop-overread from comparing
# byte vectors and, with the sanitizers, -Wmaybe-uninitialized from <regex>'s std::function
# temporaries; all gone in GCC 13. kelmo_gcc12_false_positive(WARNING FILES...) silences one of
# them in the files of the calling directory where it arises, and nothing else.
function(kelmo_gcc12_false_positive warning)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    foreach(file IN LISTS ARGN)
      set_property(SOURCE ${file} APPEND PROPERTY COMPILE_OPTIONS -Wno-${warning})
    endforeach()
  endif()
endfunction()
