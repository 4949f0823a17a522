# One interface target carries the language level, warnings and Qt defines for every target.
add_library(TalvexOptions INTERFACE)
target_compile_features(TalvexOptions INTERFACE cxx_std_20)
target_compile_options(TalvexOptions INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough -Wswitch
    # Designated initialisers leave fields at their defaults on purpose; GCC 12 still warns about them.
    -Wno-missing-field-initializers
    $<$<BOOL:${TALVEX_WERROR}>:-Werror>)
target_compile_definitions(TalvexOptions INTERFACE
    QT_NO_KEYWORDS
    QT_USE_QSTRINGBUILDER
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII)

# A build whose every program runs under AddressSanitizer and UndefinedBehaviorSanitizer (in a build folder of its
# own; see the README). The test programs make an undefined-behaviour report fatal, as an address error is.
option(TALVEX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(TALVEX_SANITIZE)
    target_compile_options(TalvexOptions INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(TalvexOptions INTERFACE -fsanitize=address,undefined)
    target_compile_definitions(TalvexOptions INTERFACE TALVEX_SANITIZE)
endif()
