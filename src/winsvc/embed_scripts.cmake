# Turns the binding scripts into a C++ source: cmake -DOUTPUT=<file> -DSOURCE_DIR=<dir>
# -DFILES=<names joined by commas> -P embed_scripts.cmake. Each file becomes a byte array, so the program carries
# the scripts byte for byte (line ends included).
set(body "")
set(entries "")
set(index 0)
string(REPLACE "," ";" files "${FILES}")
foreach(name ${files})
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kScript${index}[] = {${bytes}};\n")
  string(APPEND entries
         "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kScript${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from src/winsvc/scripts by embed_scripts.cmake.\n"
     "#include \"winsvc/embedded_scripts.h\"\n\n"
     "namespace corvane::winsvc {\nnamespace {\n\n${body}\n}  // namespace\n\n"
     "std::span<const EmbeddedScript> embeddedScripts() {\n"
     "  static const EmbeddedScript scripts[] = {\n${entries}  };\n"
     "  return scripts;\n}\n\n}  // namespace corvane::winsvc\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
