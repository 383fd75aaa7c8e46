# The page's outside files from npm (app/ui/vendor, installed by scripts/setup), each checked
# against its pinned SHA-256 before it is embedded. A file that is missing or differs stops the
# configuration: a page without it would be served its main document in its place (fonts, the QR
# generator, the call library), and fail only when a person reaches it.
#
# zolt_vendor_files(NPM_DIR OUT_FILES OUT_PATHS ENTRY...) with each entry "name|file|sha256": appends
# "name=path" to OUT_FILES and the path to OUT_PATHS.
function(zolt_vendor_files npm out_files out_paths)
  set(files ${${out_files}})
  set(paths ${${out_paths}})
  foreach(entry IN LISTS ARGN)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 file)
    list(GET parts 2 want)
    set(source ${npm}/${file})
    if(NOT EXISTS "${source}")
      message(FATAL_ERROR "${source} is missing: the page needs it as ${name} (scripts/setup installs it)")
    endif()
    file(SHA256 "${source}" got)
    if(NOT got STREQUAL want)
      message(FATAL_ERROR "${source}: SHA-256 ${got}, pinned ${want}")
    endif()
    list(APPEND files "${name}=${source}")
    list(APPEND paths "${source}")
  endforeach()
  set(${out_files} ${files} PARENT_SCOPE)
  set(${out_paths} ${paths} PARENT_SCOPE)
endfunction()

# As a script (cmake -DNPM=... -DENTRIES=... -P vendor.cmake): the same check alone.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zolt_vendor_files("${NPM}" files paths ${ENTRIES})
  message(STATUS "vendored files: ${files}")
endif()
