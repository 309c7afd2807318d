# brisvane_set_warnings(<target>): the warning level every target of ours is built with.
function(brisvane_set_warnings target)
  if(MSVC)
    # C4251 asks for every member of an exported class to be exported too,
    # std::string and std::shared_ptr included. They cannot be, and need not
    # be: the DLLs and an application must use the same compiler and runtime
    # anyway, which is what makes those members' layouts agree. The sources
    # are UTF-8, whatever the machine's code page.
    target_compile_options(${target} PRIVATE /W4 /permissive- /wd4251 /utf-8)
    if(BRISVANE_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
      -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wnull-dereference)
    if(BRISVANE_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
    # GCC 12 at -O3 reports overlapping copies inside libstdc++'s own
    # std::string concatenation ("text" + std::string), which cannot happen
    # (GCC bug 105329); it is turned off there alone.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
       AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-restrict>)
    endif()
  endif()
endfunction()

# brisvane_allow_library_null_dereferences(<target> [SOURCES <file>...]): no
# -Wnull-dereference for the target, or for those of its sources alone. GCC
# reports possible null dereferences inside Asio's and CLI11's own code once it
# is inlined into ours: they are not ours to fix, and -isystem does not hide
# them, since the warning belongs to the code they are inlined into.
function(brisvane_allow_library_null_dereferences target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "brisvane_allow_library_null_dereferences: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(option $<$<CXX_COMPILER_ID:GNU>:-Wno-null-dereference>)
  if(arg_SOURCES)
    set_property(SOURCE ${arg_SOURCES} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${option})
  else()
    target_compile_options(${target} PRIVATE ${option})
  endif()
endfunction()

# brisvane_library(<target> EXPORT_NAME <name> WINDOWS_NAME <name>
#                  STATIC_DEFINE <macro> EXPORT <export set>): what each of our
# libraries is built and installed with. Users get C++20 passed on. A shared
# library's SONAME follows the major version; on Windows the DLL is
# <WINDOWS_NAME>.dll and its import library <WINDOWS_NAME>.lib, with no "lib"
# prefix, as the platform's own libraries are named. A static one passes
# <STATIC_DEFINE> on to everything that compiles against it, so that its export
# macro marks nothing for import from a DLL. The library goes into the runtime
# package, its link name and import library (or the archive) into the
# development one.
function(brisvane_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXPORT_NAME;WINDOWS_NAME;STATIC_DEFINE;EXPORT" "")
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${arg_EXPORT_NAME})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
    if(WIN32)
      set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${arg_WINDOWS_NAME} PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib")
    endif()
  else()
    target_compile_definitions(${target} PUBLIC ${arg_STATIC_DEFINE})
  endif()
  brisvane_set_warnings(${target})
  target_compile_features(${target} PUBLIC cxx_std_20)
  if(BRISVANE_INSTALL)
    install(TARGETS ${target} EXPORT ${arg_EXPORT}
      RUNTIME COMPONENT runtime
      LIBRARY COMPONENT runtime NAMELINK_COMPONENT development
      ARCHIVE COMPONENT development)
  endif()
endfunction()
