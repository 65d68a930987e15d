# Writes engine.txt for the Windows build: what configure knew about the
# engine, and the SHA-256 of the library as built.
file(SHA256 "${LIBRARY}" sha256)
list(JOIN DEFINES " " defines)
if(OWN_DEFINES)
  list(JOIN OWN_DEFINES " " own)
else()
  set(own "none")
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT
"${HEADER}
written out beside it as db.dll:

Library file:   sqlite3.dll, built from SQLite's source
SQLite:         ${VERSION}
Debian source:  ${PACKAGE}
SHA-256:        ${sha256}
Options as in Debian's build: ${defines}
Options of kestrel's own: ${own}
" @ONLY)
