# Writes the C source of one sample library at one version of the sample product.
#   awk -v lib=NAME -v version=N -v functions=COUNT -v seed=S -f library.awk
# The versions differ the way real releases do: functions added near the top of the file (so
# everything after them moves), a constant changed, one function body changed, strings added.
# The code calls between its functions and keeps a table of function pointers, so the library
# holds relative branches and relocated addresses like any real one.

function rnd() {
    state = (state * 69069 + 1) % 4294967296
    return state
}

function emit_function(name, callee, k, c, shift) {
    printf "__attribute__((noinline)) uint32_t %s(uint32_t x)\n{\n", name
    printf "    x = x * %uu + %uu;\n", k, c
    if (callee != "")
        printf "    if (x & %uu)\n        x ^= %s(x >> %d);\n", 2 ^ (shift % 31), callee, shift % 7 + 1
    printf "    return x ^ (x >> %d);\n}\n\n", shift % 13 + 3
}

BEGIN {
    prefix = "ov_" lib "_"
    print "/* Generated sample library \"" lib "\", version " version "; do not edit. */"
    print "#include <stdint.h>"
    print "#include <string.h>"
    print ""
    print "#define LIMIT " (1000 + 25 * version)
    print ""
    # Added in later versions near the top, before everything that was there.
    # Each part draws from its own sequence, so what a version adds leaves the rest unchanged.
    for (v = version; v >= 1; v--) {
        state = seed * 31 + v
        for (i = 0; i < 6 * v; i++)
            emit_function(prefix "added_v" v "_" i, i ? prefix "added_v" v "_" (i - 1) : "",
                          rnd() % 65521 + 2, rnd() % 99991, rnd())
    }
    state = seed + 0
    for (i = 0; i < functions; i++) {
        k = rnd() % 65521 + 2
        c = rnd() % 99991
        shift = rnd()
        callee = i ? prefix "f" (rnd() % i) : ""
        if (version >= 2 && i == int(functions / 2))
            c = c + 7
        emit_function(prefix "f" i, callee, k, c, shift)
    }
    print "typedef uint32_t (*step_fn)(uint32_t);"
    print "static step_fn const steps[] = {"
    for (i = 0; i < functions; i++)
        printf "    %sf%d,\n", prefix, i
    print "};"
    print ""
    print "static const char *const messages[] = {"
    strings = 40 + 10 * version
    for (i = 0; i < strings; i++)
        printf "    \"%s message %d: the %s part of the Orvane 3 client reports state %d.\",\n", \
            lib, i, lib, rnd() % 1000
    print "};"
    print ""
    print "int " prefix "version(void) { return " version "; }"
    print ""
    print "/* Runs every step once: a check that the code of this library works. */"
    print "uint32_t " prefix "checksum(uint32_t x)"
    print "{"
    print "    for (unsigned i = 0; i < sizeof steps / sizeof steps[0]; i++)"
    print "        x = steps[i](x) % LIMIT + x;"
    print "    for (unsigned i = 0; i < sizeof messages / sizeof messages[0]; i++)"
    print "        x += (uint32_t)strlen(messages[i]);"
    print "    return x;"
    print "}"
}
