# Every third-party dependency is found here, once, as an imported target.
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
# ThreadSanitizer does not model the standalone fence in Asio's std::atomic
# reference counts and reports every executor copy released on another thread
# as a race; Asio's fallback count is plain acquire-release. Set for every
# target alike, since it changes Asio's types.
if(TOLVO_SANITIZE MATCHES "thread")
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
endif()
find_package(fmt REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# Full Unicode case mapping and the Alphabetic property (action search words).
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
find_package(Protobuf 3.21 REQUIRED)
find_package(gRPC 1.51 REQUIRED CONFIG)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
# lib/bpe: PCRE2 is the tokenizer tests' reference for the pre-split pattern;
# Python converts the o200k_base ranks at build time.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# src/sandbox: the system-call filter of jailed commands.
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(CURL 7.88 REQUIRED)
# Patterns from the model or the user: linear-time matching.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# src/agent/skills: catalog skills arrive as zip archives.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# src/agent/skills: YAML front matter of SKILL.md files.
find_package(yaml-cpp 0.7 REQUIRED CONFIG)
# src/agent: PNG and JPEG codecs and the resizer for images sent to vision models.
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# The same library's libjpeg API decodes, for its memory limit and DCT scaling.
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
