# Generated sources carrying the build settings: the embedded signing key and the
# built-in URLs and address.
set(KEL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
function(kel_cxx_string_literal out text)
  # A raw string literal with a delimiter that cannot occur in a key or URL.
  set(${out} "R\"kel_raw(${text})kel_raw\"" PARENT_SCOPE)
endfunction()
kel_cxx_string_literal(KEL_SIGNING_PUB_LITERAL "${KEL_SIGNING_PUB_TEXT}")
# Launcher bundles are code-signed with the release key unless a key of their own is set.
if(KEL_CODESIGN_PUB)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KEL_CODESIGN_PUB})
  kel_read_public_key(KEL_CODESIGN_PUB_TEXT KEL_CODESIGN_PUB ${KEL_CODESIGN_PUB})
else()
  set(KEL_CODESIGN_PUB_TEXT "${KEL_SIGNING_PUB_TEXT}")
  set(KEL_CODESIGN_PUB_TEXT_HEX "${KEL_SIGNING_PUB_TEXT_HEX}")
endif()
kel_cxx_string_literal(KEL_CODESIGN_PUB_LITERAL "${KEL_CODESIGN_PUB_TEXT}")
# The build identifier shown beside the version, so two builds of one version
# can be told apart: the commit and, for a build with a generated development
# key, "-dev". Re-read whenever the checkout moves to another commit.
if(KEL_BUILD_ID)
  set(KEL_BUILD_ID_TEXT "${KEL_BUILD_ID}")
else()
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} rev-parse --short=10 HEAD
                  OUTPUT_VARIABLE kel_commit RESULT_VARIABLE kel_git_rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(kel_git_rc EQUAL 0 AND kel_commit)
    set(KEL_BUILD_ID_TEXT "g${kel_commit}")
    execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} rev-parse --path-format=absolute --git-path logs/HEAD
                    OUTPUT_VARIABLE kel_head_log ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(kel_head_log AND EXISTS "${kel_head_log}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${kel_head_log}")
    endif()
  else()
    set(KEL_BUILD_ID_TEXT "local")
  endif()
  if(NOT KEL_PATCH_SIGNING_PUB)
    string(APPEND KEL_BUILD_ID_TEXT "-dev")
  endif()
endif()
if(NOT KEL_BUILD_ID_TEXT MATCHES "^[A-Za-z0-9._+-]+$")
  message(FATAL_ERROR "KEL_BUILD_ID may hold only letters, digits and . _ + -: ${KEL_BUILD_ID_TEXT}")
endif()
include(BaseUrl)
kel_check_base_url("${KEL_DEFAULT_BASE_URL}" "${KEL_PATCH_SIGNING_PUB}")
foreach(url_setting KEL_DEFAULT_BASE_URL KEL_DEFAULT_STATUS_URL)
  if("${${url_setting}}" MATCHES "[\"\\\n]")
    message(FATAL_ERROR "${url_setting} must not contain quotes, backslashes or line breaks")
  endif()
endforeach()
# The identity record in the launcher executable, which `kelpatch bundle-info`
# and the publishing commands read back (patchcore/launcher_identity.hpp owns
# its form: marker line, "name=value" lines, NUL).
string(CONCAT KEL_LAUNCHER_IDENTITY
  "KEL-LAUNCHER-IDENTITY-1\\n"
  "version=${PROJECT_VERSION}\\n"
  "build=${KEL_BUILD_ID_TEXT}\\n"
  "release_key=${KEL_SIGNING_PUB_TEXT_HEX}\\n"
  "codesign_key=${KEL_CODESIGN_PUB_TEXT_HEX}\\n"
  "base_url=${KEL_DEFAULT_BASE_URL}\\n"
  "status_url=${KEL_DEFAULT_STATUS_URL}\\n")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.hpp.in ${KEL_GENERATED_DIR}/kel/build_config.hpp @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/patch_signing_pub.cpp.in ${KEL_GENERATED_DIR}/patch_signing_pub.cpp @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_id.hpp.in ${KEL_GENERATED_DIR}/kel/build_id.hpp @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/launcher_identity.cpp.in ${KEL_GENERATED_DIR}/launcher_identity.cpp @ONLY)
