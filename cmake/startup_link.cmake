# Link options of the program itself, chosen for its start-up time: every run pays the dynamic
# loader's work before main.
#
# --as-needed          load only the shared libraries the program really calls
# pack-relative-relocs relative relocations as a compact bitmap (DT_RELR): fewer bytes to read and
#                      fewer pages to touch at start. mold 1.10 does not add the GLIBC_ABI_DT_RELR
#                      version the C library requires for it, so these builds link with GNU ld.
# -O1, gnu hash        smaller, faster symbol hash tables
# static libstdc++     the C++ runtime linked in: no libstdc++.so or libgcc_s.so to map and
#                      relocate, and the program's type-info references bound at link time. What
#                      opens a C++ library later (poppler-cpp, ICU through dynlib) gets the shared
#                      runtime beside it: values of the one ABI and memory from malloc cross, no
#                      exception does.
function(velmora_startup_link_options target)
  target_link_options(${target} PRIVATE -Wl,--as-needed)
  set(release $<CONFIG:Release>)
  target_link_options(${target} PRIVATE $<${release}:-fuse-ld=bfd> $<${release}:-Wl,-z,pack-relative-relocs>
                      $<${release}:-Wl,-O1> $<${release}:-Wl,--hash-style=gnu> $<${release}:-Wl,--gc-sections>
                      $<${release}:-static-libstdc++> $<${release}:-static-libgcc>)
endfunction()
