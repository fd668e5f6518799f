# veltora_compile_in_batches(TARGET [FILES]): the target's C++ files are compiled eight (or
# FILES) to a translation unit. Each file parses and instantiates the same library and
# engine headers (nlohmann, fmt, the standard library); one unit does it once for all of
# them, which makes a whole build about three times shorter. A file with options of its own,
# or marked SKIP_UNITY_BUILD_INCLUSION (generated data), is still compiled alone.
#
# In one unit, the unnamed namespaces of files in the same namespace become one: a function
# one of them defines at file level must not share its name with another's, where a
# different signature would silently join its overloads (a type, a constant or the same
# signature twice fails to compile). Checked here, at configure time, over every file of the
# target.
function(veltora_compile_in_batches target)
  set(files 8)
  if(ARGC GREATER 1)
    set(files ${ARGV1})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${files})
  veltora_check_batch_names(${target})
endfunction()

# veltora_check_batch_names(TARGET): the check alone, for a target compiled in batches in
# some trees only.
function(veltora_check_batch_names target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  foreach(source ${sources})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${folder})
    get_source_file_property(alone ${source} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT source MATCHES "\\.cpp$" OR alone OR NOT EXISTS ${source})
      continue()
    endif()
    file(READ ${source} text)
    # Google style: namespaces open at the line's start, and so do file-level definitions.
    string(REGEX MATCHALL "\nnamespace [A-Za-z_:]+ {|\n[A-Za-z_][A-Za-z0-9_:<>, *&]* [*&]?[a-z_][a-z0-9_]*\\("
           lines "${text}")
    file(RELATIVE_PATH name_of_file ${PROJECT_SOURCE_DIR} ${source})
    set(namespace "")
    foreach(line ${lines})
      if(line MATCHES "^\nnamespace ([A-Za-z_:]+) {")
        set(namespace ${CMAKE_MATCH_1})
      elseif(NOT line MATCHES "^\n(return|using|namespace|class|struct|else|if) "
             AND line MATCHES "([a-z_][a-z0-9_]*)\\($")
        set(function ${CMAKE_MATCH_1})
        string(MAKE_C_IDENTIFIER "${namespace}::${function}" key)
        foreach(other ${defined_${key}})
          if(NOT other STREQUAL name_of_file)
            message(SEND_ERROR "${name_of_file} and ${other} both define ${namespace}::${function}() at file "
                                "level, and they may share a translation unit: rename one of them")
            break()
          endif()
        endforeach()
        list(APPEND defined_${key} ${name_of_file})
      endif()
    endforeach()
  endforeach()
endfunction()
