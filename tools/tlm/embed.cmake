# Writes OUT, a C++ file that defines the status page's files as character
# arrays: kStatusHtml, kStatusCss and kStatusJs from WEB_DIR's status.html,
# status.css and status.js. Run by the build whenever one of them changes.
set(body "// Generated from tools/tlm/web by embed.cmake; do not edit.\nnamespace tlmd::tool {\n")
foreach(pair "html;Html" "css;Css" "js;Js")
  list(GET pair 0 ext)
  list(GET pair 1 name)
  file(READ "${WEB_DIR}/status.${ext}" text)
  string(FIND "${text}" ")tlmweb\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "status.${ext} holds the raw string's end marker )tlmweb\"")
  endif()
  string(APPEND body "extern const char kStatus${name}[];\n")
  string(APPEND body "const char kStatus${name}[] = R\"tlmweb(${text})tlmweb\";\n")
endforeach()
string(APPEND body "}  // namespace tlmd::tool\n")
file(WRITE "${OUT}" "${body}")
