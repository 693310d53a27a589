# Writes IN compressed as one gzip stream into OUT (run with cmake -P).
get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(ARCHIVE_CREATE OUTPUT "${OUT}" PATHS "${IN}" FORMAT raw COMPRESSION GZip
     COMPRESSION_LEVEL 9)
