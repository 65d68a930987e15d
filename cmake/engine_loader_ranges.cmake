# The parts of the carried engine that the dynamic loader reads or runs
# when it loads and unloads the library: a "db.dll" that holds the carried
# engine in all of them (and is as long) is the engine this build carries,
# and loads without a trial. Everything else in the file is the engine's own
# code and data, read only by the engine's code once it is called.
#
# Sets `out_var` to lines of assembler, ".quad OFFSET, LENGTH", one for each
# range, in order. Taken from the carried file itself, never from a file
# found at run time.
function(kestrel_elf_loader_ranges file out_var)
  find_program(KESTREL_READELF NAMES readelf REQUIRED)
  execute_process(COMMAND "${KESTREL_READELF}" -SW "${file}"
                  OUTPUT_VARIABLE sections RESULT_VARIABLE sections_result)
  execute_process(COMMAND "${KESTREL_READELF}" -dW "${file}"
                  OUTPUT_VARIABLE dynamic RESULT_VARIABLE dynamic_result)
  execute_process(COMMAND "${KESTREL_READELF}" -rW "${file}"
                  OUTPUT_VARIABLE relocations RESULT_VARIABLE relocations_result)
  if(NOT sections_result EQUAL 0 OR NOT dynamic_result EQUAL 0
     OR NOT relocations_result EQUAL 0)
    message(FATAL_ERROR "Cannot read the ELF tables of ${file}")
  endif()
  file(SIZE "${file}" size)

  execute_process(COMMAND "${KESTREL_READELF}" -hW "${file}"
                  OUTPUT_VARIABLE header)
  string(REGEX MATCH "Start of section headers: +([0-9]+)" _ "${header}")
  set(section_table ${CMAKE_MATCH_1})
  string(REGEX MATCH "Size of section headers: +([0-9]+)" _ "${header}")
  set(section_entry ${CMAKE_MATCH_1})
  string(REGEX MATCH "Number of section headers: +([0-9]+)" _ "${header}")
  math(EXPR section_table_end "${section_table} + ${section_entry} * ${CMAKE_MATCH_1}")

  # The engine's own code, constants, unwind tables and initial data: the
  # loader maps them and never acts on what they hold (in .data it adds the
  # load address to the words that packed relocations name, whatever they
  # are). The stubs through which the engine calls other libraries (.plt)
  # are kept: every call out runs them.
  set(engine_only .text .rodata .eh_frame .eh_frame_hdr .gcc_except_table
                  .data)
  # Pairs "start:end" of file offsets: the headers and the section table,
  # and every section but the engine's own.
  set(kept "${section_table}:${section_table_end}")
  set(first_section ${size})
  string(REGEX MATCHALL
         " [.][^ \n]* +[A-Z_0-9]+ +[0-9a-f]+ [0-9a-f]+ [0-9a-f]+"
         rows "${sections}")
  foreach(row IN LISTS rows)
    string(REGEX MATCH " ([^ ]+) +([A-Z_0-9]+) +([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+)"
           _ "${row}")
    set(name "${CMAKE_MATCH_1}")
    math(EXPR address "0x${CMAKE_MATCH_3}")
    math(EXPR offset "0x${CMAKE_MATCH_4}")
    math(EXPR length "0x${CMAKE_MATCH_5}")
    math(EXPR end "${offset} + ${length}")
    set(section_offset_at_${address} ${offset})
    set(section_length_at_${address} ${length})
    if(name STREQUAL ".text")
      set(text_address ${address})
      set(text_offset ${offset})
      math(EXPR text_end "${address} + ${length}")
    endif()
    if(CMAKE_MATCH_2 STREQUAL "NOBITS" OR length EQUAL 0)
      continue()
    endif()
    if(offset LESS first_section)
      set(first_section ${offset})
    endif()
    if(NOT name IN_LIST engine_only)
      list(APPEND kept "${offset}:${end}")
    endif()
  endforeach()
  if(NOT DEFINED text_address)
    message(FATAL_ERROR "${file} has no .text section")
  endif()
  list(APPEND kept "0:${first_section}")

  # What the loader calls at load and unload: the functions named by the
  # init and fini arrays (the addends of their relocations) and by DT_INIT
  # and DT_FINI. Those in .text come from the start files, which the linker
  # puts first, so the code from the start of .text to just past the last
  # of them is kept too.
  # Code that the loader would run from elsewhere in .text (resolvers of
  # IRELATIVE relocations) is not among the ranges: refuse such an engine
  # rather than compare too little.
  if(relocations MATCHES "R_X86_64_IRELATIVE")
    message(FATAL_ERROR "${file} runs resolvers at load (IRELATIVE relocations); the ranges the loader runs cannot be told")
  endif()
  set(targets "")
  set(arrays 0)
  foreach(tag INIT FINI)
    if(dynamic MATCHES "\\(${tag}\\) +0x([0-9a-f]+)")
      list(APPEND targets "0x${CMAKE_MATCH_1}")
    endif()
    if(dynamic MATCHES "\\(${tag}_ARRAY\\) +0x([0-9a-f]+)")
      math(EXPR arrays "${arrays} + 1")
      math(EXPR array "0x${CMAKE_MATCH_1}")
      string(REGEX MATCH "\\(${tag}_ARRAYSZ\\) +([0-9]+)" _ "${dynamic}")
      math(EXPR array_end "${array} + ${CMAKE_MATCH_1}")
      string(REGEX MATCHALL "\n0*([0-9a-f]+) +[0-9a-f]+ R_X86_64_RELATIVE +([0-9a-f]+)"
             relatives "${relocations}")
      foreach(relative IN LISTS relatives)
        string(REGEX MATCH "0*([0-9a-f]+) +[0-9a-f]+ R_X86_64_RELATIVE +([0-9a-f]+)"
               _ "${relative}")
        math(EXPR where "0x${CMAKE_MATCH_1}")
        if(where GREATER_EQUAL array AND where LESS array_end)
          list(APPEND targets "0x${CMAKE_MATCH_2}")
        endif()
      endforeach()
      # Packed relative relocations (.relr.dyn) keep their addends in the
      # array itself: its words, little-endian, as the file holds them.
      # The section that starts where the dynamic entry says the array is.
      if(NOT DEFINED section_offset_at_${array})
        message(FATAL_ERROR "${file}: no section holds its ${tag} array")
      endif()
      file(READ "${file}" array_hex HEX OFFSET ${section_offset_at_${array}}
           LIMIT ${section_length_at_${array}})
      string(LENGTH "${array_hex}" hex_length)
      foreach(at RANGE 0 ${hex_length} 16)
        math(EXPR word_end "${at} + 16")
        if(word_end GREATER hex_length)
          break()
        endif()
        set(value "")
        foreach(byte RANGE 14 0 -2)
          math(EXPR from "${at} + ${byte}")
          string(SUBSTRING "${array_hex}" ${from} 2 pair)
          string(APPEND value "${pair}")
        endforeach()
        if(NOT value MATCHES "^0+$")
          list(APPEND targets "0x${value}")
        endif()
      endforeach()
    endif()
  endforeach()
  if(arrays GREATER 0 AND targets STREQUAL "")
    message(FATAL_ERROR "${file}: the functions its init and fini arrays name were not found (neither its relative relocations nor the arrays' own words name them)")
  endif()
  set(last_called -1)
  foreach(target IN LISTS targets)
    math(EXPR target "${target}")
    if(target GREATER_EQUAL text_address AND target LESS text_end
       AND target GREATER last_called)
      set(last_called ${target})
    endif()
  endforeach()
  if(last_called GREATER_EQUAL 0)
    # The last of them is a few instructions long; 256 bytes cover it.
    math(EXPR called_end "${last_called} - ${text_address} + ${text_offset} + 256")
    list(APPEND kept "${text_offset}:${called_end}")
  endif()

  # In order, with ranges less than a page apart joined: reading the
  # padding between them costs less than another read.
  list(SORT kept COMPARE NATURAL)
  set(lines "")
  set(start -1)
  foreach(range IN LISTS kept)
    string(REPLACE ":" ";" bounds "${range}")
    list(GET bounds 0 from)
    list(GET bounds 1 to)
    if(start GREATER_EQUAL 0)
      math(EXPR joined_until "${end} + 4096")
      if(from LESS_EQUAL joined_until)
        if(to GREATER end)
          set(end ${to})
        endif()
        continue()
      endif()
      math(EXPR length "${end} - ${start}")
      string(APPEND lines "        .quad ${start}, ${length}\n")
    endif()
    set(start ${from})
    set(end ${to})
  endforeach()
  math(EXPR length "${end} - ${start}")
  string(APPEND lines "        .quad ${start}, ${length}\n")
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()
