# The built-in patch server is a build setting with one form: an HTTPS URL
# ending in "/". The launcher also updates itself from it and accepts nothing
# else for that, so a build given another form would never update itself; and
# a build with a release key (KEL_PATCH_SIGNING_PUB, a build for players)
# without one would tell its players the server is missing, for good.
function(kel_check_base_url url release_key)
  set(form "an HTTPS URL with a host, ending in \"/\", without query, fragment, user, spaces or backslashes")
  if(url STREQUAL "")
    if(release_key)
      message(FATAL_ERROR "KEL_DEFAULT_BASE_URL is empty in a build with a release key (KEL_PATCH_SIGNING_PUB): "
                          "players of this build could never update the game nor the launcher; set it to ${form}, "
                          "e.g. -DKEL_DEFAULT_BASE_URL=https://patch.example.org/")
    endif()
    return()
  endif()
  if(NOT url MATCHES "^https://[^/?#@\\\\ \t]+/[^?#\\\\ \t]*$" OR NOT url MATCHES "/$")
    message(FATAL_ERROR "KEL_DEFAULT_BASE_URL: ${url} is not ${form}; the launcher updates itself only from such a "
                        "URL (give a test server at run time with --base-url instead)")
  endif()
endfunction()
