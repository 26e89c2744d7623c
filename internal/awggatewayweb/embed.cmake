# Writes a C++ source that builds the files below `root` into the program:
# the assembler includes each file's bytes (.incbin), so the files stay
# ordinary files in the tree and a change to one rebuilds only this source.
#
# Optional arguments after `output` are NAME=PATH pairs: the file NAME of the
# tree is built in from PATH instead (a copy the build rewrote).
function(velmor_embed_tree root output)
  file(GLOB_RECURSE files RELATIVE "${root}" CONFIGURE_DEPENDS "${root}/*")
  list(SORT files)
  set(asm "")
  set(table "")
  set(i 0)
  set(sources "")
  foreach(name IN LISTS files)
    set(sym "velmor_embedded_${i}")
    set(source "${root}/${name}")
    foreach(override IN LISTS ARGN)
      if(override MATCHES "^${name}=(.*)$")
        set(source "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    list(APPEND sources "${source}")
    string(APPEND asm "  \".pushsection .rodata\\n.global ${sym}_start\\n${sym}_start:\\n.incbin \\\"${source}\\\"\\n.global ${sym}_end\\n${sym}_end:\\n.popsection\\n\"\n")
    string(APPEND table "extern \"C\" const char ${sym}_start[];\nextern \"C\" const char ${sym}_end[];\n")
    list(APPEND entries "  {\"${name}\", std::string_view(${sym}_start, static_cast<std::size_t>(${sym}_end - ${sym}_start))},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(JOIN "" entry_text ${entries})
  set(content "// Generated from ${root}; do not edit.\n#include \"internal/awggatewayweb/embedded.hpp\"\n\n__asm__(\n${asm});\n\n${table}\nnamespace velmor::awggatewayweb {\n\nstd::span<const EmbeddedFile> embeddedFiles() {\n  static const EmbeddedFile files[] = {\n${entry_text}  };\n  return files;\n}\n\n}  // namespace velmor::awggatewayweb\n")
  file(GENERATE OUTPUT "${output}" CONTENT "${content}")
  set_source_files_properties("${output}" PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${sources}")
endfunction()
