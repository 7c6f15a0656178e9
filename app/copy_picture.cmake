# Copies SOURCE to TARGET, and NOTICE beside it, when SOURCE exists (the picture is fetched,
# not shipped).
if(EXISTS "${SOURCE}")
    file(COPY_FILE "${SOURCE}" "${TARGET}" ONLY_IF_DIFFERENT)
    get_filename_component(folder "${TARGET}" DIRECTORY)
    file(COPY_FILE "${NOTICE}" "${folder}/NOTICE" ONLY_IF_DIFFERENT)
else()
    message(STATUS "torre.jpg: ${SOURCE} not fetched yet (scripts/fetch-test-data.sh)")
endif()
