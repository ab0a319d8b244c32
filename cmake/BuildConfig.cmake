# Generated sources carrying the build settings: the embedded signing key and the
# built-in URLs and address.
set(KEL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
function(kel_cxx_string_literal out text)
  # A raw string literal with a delimiter that cannot occur in a key or URL.
  set(${out} "R\"kel_raw(${text})kel_raw\"" PARENT_SCOPE)
endfunction()
kel_cxx_string_literal(KEL_SIGNING_PUB_LITERAL "${KEL_SIGNING_PUB_TEXT}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.hpp.in ${KEL_GENERATED_DIR}/kel/build_config.hpp @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/patch_signing_pub.cpp.in ${KEL_GENERATED_DIR}/patch_signing_pub.cpp @ONLY)
