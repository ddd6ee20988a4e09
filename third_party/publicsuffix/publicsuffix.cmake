# The registrable-domain table is built from Debian's publicsuffix package
# (scripts/packages/build-icons.txt) at build time.
set(QUOR_PSL_DAT "/usr/share/publicsuffix/public_suffix_list.dat" CACHE FILEPATH "Public Suffix List source")
if(NOT EXISTS "${QUOR_PSL_DAT}")
  message(FATAL_ERROR "${QUOR_PSL_DAT} missing: install the publicsuffix package (scripts/install-packages.sh)")
endif()
add_executable(quor_psl_gen "${CMAKE_SOURCE_DIR}/third_party/publicsuffix/psl_table_gen.cc")
set(QUOR_PSL_CC "${CMAKE_BINARY_DIR}/generated/public_suffix_rules.cc")
add_custom_command(OUTPUT "${QUOR_PSL_CC}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
  COMMAND quor_psl_gen "${QUOR_PSL_DAT}" "${QUOR_PSL_CC}"
  DEPENDS quor_psl_gen "${QUOR_PSL_DAT}"
  COMMENT "Generating the public suffix table")
target_sources(quor_diag PRIVATE "${QUOR_PSL_CC}")
