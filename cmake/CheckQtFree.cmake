# Fails when one of FILES includes a Qt header, or a header of the session
# folder outside session/core (those pull the window and Qt in).
# cmake -DFILES=a.cpp;b.h [-DSTAMP=file] -P CheckQtFree.cmake
set(bad "")
foreach(f ${FILES})
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    if(line MATCHES "#[ \t]*include[ \t]*[<\"](Q[A-Za-z0-9_]*|Qt[A-Za-z0-9_]*/[^>\"]*)[>\"]"
       OR line MATCHES "#[ \t]*include[ \t]*\"session/([a-z0-9_]+\\.h|gui/)")
      string(APPEND bad "\n  ${f}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "A Qt-free library includes Qt or the window:${bad}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
