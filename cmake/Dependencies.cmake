# Every library comes from a Debian package (tools/packages-build.txt); none is vendored.
find_package(PkgConfig REQUIRED)

pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(argon2 REQUIRED IMPORTED_TARGET libargon2)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
pkg_check_modules(gsf REQUIRED IMPORTED_TARGET libgsf-1)
pkg_check_modules(expat REQUIRED IMPORTED_TARGET expat)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
pkg_check_modules(libzip REQUIRED IMPORTED_TARGET libzip)
find_package(ZLIB REQUIRED)
pkg_check_modules(libpsl REQUIRED IMPORTED_TARGET libpsl)
# The core reads large vault payloads and decrypts workbooks on more than one thread.
find_package(Threads REQUIRED)

# ICU's common library and libsodium as the modules the native host shares with the desktop
# link them: shared, or from the same Debian packages' static archives for a program whose
# QUILLNEST_STATIC_DEPENDENCIES property is on. A browser starts the native host for every
# message, and loading and relocating libicuuc and libstdc++ was most of its start.
find_library(QUILLNEST_ICU_UC_ARCHIVE NAMES libicuuc.a)
find_library(QUILLNEST_ICU_DATA_ARCHIVE NAMES libicudata.a)
find_library(QUILLNEST_SODIUM_ARCHIVE NAMES libsodium.a)
set(static_dependencies "$<BOOL:$<TARGET_PROPERTY:QUILLNEST_STATIC_DEPENDENCIES>>")
add_library(quillnest_icu_uc INTERFACE)
target_link_libraries(quillnest_icu_uc INTERFACE
    "$<IF:${static_dependencies},${QUILLNEST_ICU_UC_ARCHIVE};${QUILLNEST_ICU_DATA_ARCHIVE};${CMAKE_DL_LIBS};Threads::Threads,ICU::uc>")
target_include_directories(quillnest_icu_uc INTERFACE ${ICU_INCLUDE_DIRS})
add_library(quillnest_sodium INTERFACE)
target_link_libraries(quillnest_sodium INTERFACE
    "$<IF:${static_dependencies},${QUILLNEST_SODIUM_ARCHIVE},PkgConfig::sodium>")
target_include_directories(quillnest_sodium INTERFACE ${sodium_INCLUDE_DIRS})

# The desktop program (not needed by the fuzz build, which builds the core only).
if(NOT QUILLNEST_FUZZ)
    pkg_check_modules(gtk3 REQUIRED IMPORTED_TARGET gtk+-3.0)
    pkg_check_modules(webkit2gtk REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
    pkg_check_modules(libcurl REQUIRED IMPORTED_TARGET libcurl)
    pkg_check_modules(libarchive REQUIRED IMPORTED_TARGET libarchive)
endif()
