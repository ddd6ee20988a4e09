# Imported targets for every dependency. The source-built ones come from the
# cache prefixes that scripts/build-deps.sh wrote into deps.cmake.
if(NOT EXISTS "${CMAKE_BINARY_DIR}/deps.cmake")
  message(FATAL_ERROR "dependencies not built: run scripts/setup.sh (it writes ${CMAKE_BINARY_DIR}/deps.cmake)")
endif()
# A changed patch or glue file re-runs the configure step, which brings the
# cached dependency builds (keyed by those files' hash) up to date.
file(GLOB_RECURSE QUOR_DEP_GLUE CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/third_party/*")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUOR_DEP_GLUE}
  "${CMAKE_SOURCE_DIR}/scripts/deps.conf" "${CMAKE_SOURCE_DIR}/scripts/build-deps.sh")
if(DEFINED ENV{QUOR_JOBS})
  set(QUOR_DEP_JOBS "$ENV{QUOR_JOBS}")
else()
  set(QUOR_DEP_JOBS 3)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env QUOR_JOBS=${QUOR_DEP_JOBS}
  bash "${CMAKE_SOURCE_DIR}/scripts/build-deps.sh" "${CMAKE_BINARY_DIR}/deps.cmake"
  RESULT_VARIABLE QUOR_DEP_RC)
if(NOT QUOR_DEP_RC EQUAL 0)
  message(FATAL_ERROR "scripts/build-deps.sh failed")
endif()
include("${CMAKE_BINARY_DIR}/deps.cmake")

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3>=1.8.0)
# Per-process diversion reads its packet queue through it.
pkg_check_modules(NFQUEUE REQUIRED IMPORTED_TARGET libnetfilter_queue)
# Argon2id of the Snell session keys.
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)

# BoringSSL, static. The system OpenSSL must never be linked beside it.
add_library(quor::crypto STATIC IMPORTED GLOBAL)
set_target_properties(quor::crypto PROPERTIES
  IMPORTED_LOCATION "${QUOR_BORINGSSL_ROOT}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QUOR_BORINGSSL_ROOT}/include"
  INTERFACE_LINK_LIBRARIES Threads::Threads)
add_library(quor::ssl STATIC IMPORTED GLOBAL)
set_target_properties(quor::ssl PROPERTIES
  IMPORTED_LOCATION "${QUOR_BORINGSSL_ROOT}/lib/libssl.a"
  INTERFACE_LINK_LIBRARIES quor::crypto)

add_library(quor::quickjs STATIC IMPORTED GLOBAL)
set_target_properties(quor::quickjs PROPERTIES
  IMPORTED_LOCATION "${QUOR_QUICKJS_ROOT}/lib/libquickjs.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QUOR_QUICKJS_ROOT}/include"
  INTERFACE_LINK_LIBRARIES "m;dl;Threads::Threads")

add_library(quor::ngtcp2 STATIC IMPORTED GLOBAL)
set_target_properties(quor::ngtcp2 PROPERTIES
  IMPORTED_LOCATION "${QUOR_NGTCP2_ROOT}/lib/libngtcp2.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QUOR_NGTCP2_ROOT}/include")
add_library(quor::ngtcp2_crypto STATIC IMPORTED GLOBAL)
set_target_properties(quor::ngtcp2_crypto PROPERTIES
  IMPORTED_LOCATION "${QUOR_NGTCP2_ROOT}/lib/libngtcp2_crypto_boringssl.a"
  INTERFACE_LINK_LIBRARIES "quor::ngtcp2;quor::ssl")

# lwIP is compiled here, with the project's lwipopts.h and no OS layer.
set(LWIP_DIR "${QUOR_LWIP_SRC}")
include("${LWIP_DIR}/src/Filelists.cmake")
add_library(quor_lwip STATIC ${lwipcore_SRCS} ${lwipcore4_SRCS} ${lwipcore6_SRCS})
target_include_directories(quor_lwip SYSTEM PUBLIC "${CMAKE_SOURCE_DIR}/third_party/lwip/include" "${LWIP_DIR}/src/include")
target_compile_options(quor_lwip PRIVATE -w)
add_library(quor::lwip ALIAS quor_lwip)

add_library(quor_deps INTERFACE)
target_link_libraries(quor_deps INTERFACE spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json
  PkgConfig::PCRE2 ZLIB::ZLIB PkgConfig::BROTLIDEC PkgConfig::NGHTTP2 PkgConfig::NGHTTP3
  quor::ngtcp2_crypto quor::ssl quor::crypto PkgConfig::NFQUEUE PkgConfig::ARGON2 Threads::Threads)
# lwIP's headers for every subsystem; the library itself joins an executable's
# link group (name "lwip" in a QUOR_DEPS line) because it calls back into ours.
target_include_directories(quor_deps SYSTEM INTERFACE "${CMAKE_SOURCE_DIR}/third_party/lwip/include" "${LWIP_DIR}/src/include")
