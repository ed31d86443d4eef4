# Writes a C++ source holding files as byte strings, for data the program carries inside itself.
#   cmake -DOUT=<source> -DHEADER=<include> -DNAMESPACE=<ns> -DFILES=<a;b;...> -P embed_files.cmake
# The source defines `std::span<const File> files()` of NAMESPACE, which HEADER declares with
# its File of a `name` and the `bytes`, each a std::string_view.
set(body "")
set(table "")
set(i 0)
foreach(f IN LISTS FILES)
  file(READ "${f}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(LENGTH "${hex}" hex_len)
  math(EXPR len "${hex_len} / 2")
  get_filename_component(name "${f}" NAME)
  string(APPEND body "constexpr char kFile${i}[] = \"${escaped}\";\n")
  string(APPEND table "    {\"${name}\", std::string_view(kFile${i}, ${len})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the data files by cmake/embed_files.cmake.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n\nnamespace {\n${body}}  // namespace\n\nstd::span<const File> files() {\n  static constexpr File kFiles[] = {\n${table}  };\n  return kFiles;\n}\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
