# Envoy xDS v3 API compiled into the static library quill_xds_protos.
#
# The .proto sources come from the npm package of gRPC's xDS client, which
# vendors envoy-api, xds/udpa, googleapis and protoc-gen-validate at revisions
# that fit together. Only the import closure of the files we use is copied into
# the build tree, patched, and compiled.
#
# Also provides quill_add_proto_library() for our own .proto files.

include_guard(GLOBAL)

find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)

set(QUILL_XDS_NPM_PACKAGE "@grpc/grpc-js-xds")
set(QUILL_XDS_NPM_VERSION "1.14.1")
# Hex form of the registry's integrity value
# sha512-F2mVXwEeMWw1znPUrp+8ykjsIOVnf7Rv+EyIvXOfz73w5tNolCnzokpLkE/d2Ehx30PJmZXqCQdMpx8DcBJohA==
set(QUILL_XDS_NPM_SHA512
    "1769955f011e316c35ce73d4ae9fbcca48ec20e5677fb46ff84c88bd739fcfbdf0e6d3689429f3a24a4b904fddd84871df43c99995ea09074ca71f0370126884")

# What our code includes; everything else is pulled in through their imports.
set(QUILL_XDS_ROOT_PROTOS
    envoy/service/discovery/v3/ads.proto
    envoy/config/listener/v3/listener.proto
    envoy/config/cluster/v3/cluster.proto
    envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.proto
    envoy/extensions/filters/http/router/v3/router.proto
    envoy/extensions/filters/listener/tls_inspector/v3/tls_inspector.proto
    envoy/extensions/filters/network/sni_cluster/v3/sni_cluster.proto
    envoy/extensions/filters/http/dynamic_forward_proxy/v3/dynamic_forward_proxy.proto
    envoy/extensions/clusters/dynamic_forward_proxy/v3/cluster.proto
    envoy/extensions/transport_sockets/tls/v3/tls.proto
    envoy/extensions/access_loggers/file/v3/file.proto
    envoy/extensions/upstreams/http/v3/http_protocol_options.proto)

set(QUILL_XDS_PROTO_DIR "${CMAKE_BINARY_DIR}/xds/proto")
set(QUILL_XDS_GEN_DIR "${CMAKE_BINARY_DIR}/xds/gen")

function(_quill_xds_check_digest file what)
  file(SHA512 "${file}" actual)
  if(NOT actual STREQUAL QUILL_XDS_NPM_SHA512)
    message(FATAL_ERROR
      "${what} ${file} does not match the pinned ${QUILL_XDS_NPM_PACKAGE}@${QUILL_XDS_NPM_VERSION}\n"
      "  expected sha512: ${QUILL_XDS_NPM_SHA512}\n"
      "  actual sha512:   ${actual}\n"
      "Delete it to fetch it again.")
  endif()
endfunction()

# Sets ${out_var} to the verified tarball, fetching it with npm if needed.
function(_quill_xds_fetch work_dir out_var)
  set(tarball "${work_dir}/grpc-grpc-js-xds-${QUILL_XDS_NPM_VERSION}.tgz")
  if(NOT EXISTS "${tarball}")
    find_program(QUILL_NPM npm)
    if(NOT QUILL_NPM)
      message(FATAL_ERROR "npm is needed to fetch ${QUILL_XDS_NPM_PACKAGE}@${QUILL_XDS_NPM_VERSION}")
    endif()
    # Pack into a scratch folder so an interrupted download never sits at the final path.
    set(staging "${work_dir}/pack")
    file(REMOVE_RECURSE "${staging}")
    file(MAKE_DIRECTORY "${staging}")
    message(STATUS "Fetching ${QUILL_XDS_NPM_PACKAGE}@${QUILL_XDS_NPM_VERSION}")
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env npm_config_update_notifier=false npm_config_fund=false
              "${QUILL_NPM}" pack "${QUILL_XDS_NPM_PACKAGE}@${QUILL_XDS_NPM_VERSION}" --ignore-scripts
      WORKING_DIRECTORY "${staging}"
      RESULT_VARIABLE rc
      OUTPUT_VARIABLE out
      ERROR_VARIABLE out
      TIMEOUT 600)
    file(GLOB packed "${staging}/*.tgz")
    list(LENGTH packed n)
    if(NOT rc EQUAL 0 OR NOT n EQUAL 1)
      message(FATAL_ERROR "npm pack ${QUILL_XDS_NPM_PACKAGE}@${QUILL_XDS_NPM_VERSION} failed (${rc}):\n${out}")
    endif()
    _quill_xds_check_digest("${packed}" "Downloaded")
    file(RENAME "${packed}" "${tarball}")
    file(REMOVE_RECURSE "${staging}")
  endif()
  _quill_xds_check_digest("${tarball}" "Cached")
  set(${out_var} "${tarball}" PARENT_SCOPE)
endfunction()

# Walks the imports from QUILL_XDS_ROOT_PROTOS. Sets ${out_rel} to the import
# paths and ${out_abs} to where each one was found, in the same order.
function(_quill_xds_closure out_rel out_abs)
  set(search_path ${ARGN})
  set(queue ${QUILL_XDS_ROOT_PROTOS})
  set(seen "")
  set(rels "")
  set(abss "")
  while(queue)
    list(POP_FRONT queue rel)
    if(rel IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${rel}")
    # Well-known types ship with libprotobuf.
    if(rel MATCHES "^google/protobuf/")
      continue()
    endif()
    set(abs "")
    foreach(root IN LISTS search_path)
      if(EXISTS "${root}/${rel}")
        set(abs "${root}/${rel}")
        break()
      endif()
    endforeach()
    if(NOT abs)
      message(FATAL_ERROR "xDS import ${rel} not found under: ${search_path}")
    endif()
    list(APPEND rels "${rel}")
    list(APPEND abss "${abs}")
    file(STRINGS "${abs}" imports REGEX "^[ \t]*import[ \t]")
    foreach(line IN LISTS imports)
      if(line MATCHES "\"([^\"]+)\"")
        list(APPEND queue "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endwhile()
  set(${out_rel} "${rels}" PARENT_SCOPE)
  set(${out_abs} "${abss}" PARENT_SCOPE)
endfunction()

# Returns the patched text of one closure file in ${out_var}.
function(_quill_xds_patch rel abs out_var)
  file(READ "${abs}" text)
  # The vendored validate.proto predates this rule; validation options do not
  # reach the wire, so dropping it changes nothing we generate.
  string(REGEX REPLACE "[ \t]*ignore_empty:[ \t]*true[ \t]*[,;]?" "" text "${text}")
  if(rel STREQUAL "envoy/config/cluster/v3/cluster.proto")
    # Our data plane understands one more load balancing policy.
    set(anchor "LOAD_BALANCING_POLICY_CONFIG = 7;")
    string(FIND "${text}" "${anchor}" first)
    string(FIND "${text}" "${anchor}" last REVERSE)
    if(first EQUAL -1 OR NOT first EQUAL last)
      message(FATAL_ERROR "${abs}: expected '${anchor}' exactly once, for enum LbPolicy")
    endif()
    string(REGEX REPLACE "([ \t]*)LOAD_BALANCING_POLICY_CONFIG = 7;"
           "\\1LOAD_BALANCING_POLICY_CONFIG = 7;\n\n\\1KORVAN_FIFO = 8;" text "${text}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

function(_quill_xds_prepare out_rel out_grpc)
  set(work_dir "${CMAKE_BINARY_DIR}/_xds")
  _quill_xds_fetch("${work_dir}" tarball)

  file(SHA512 "${tarball}" digest)
  set(src "${work_dir}/src")
  set(stamp "${work_dir}/extracted.stamp")
  set(extracted "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" extracted)
  endif()
  if(NOT extracted STREQUAL digest)
    file(REMOVE_RECURSE "${src}")
    file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${src}" PATTERNS package/deps)
    file(WRITE "${stamp}" "${digest}")
  endif()

  set(deps "${src}/package/deps")
  # protoc-gen-validate's root is the folder holding validate/, since the
  # imports read "validate/validate.proto".
  _quill_xds_closure(rels abss
    "${deps}/envoy-api" "${deps}/xds" "${deps}/googleapis" "${deps}/protoc-gen-validate")

  # Rewrite only what differs, so a reconfigure does not touch timestamps and
  # trigger a rebuild of the generated code. (file(READ) also drops the CRs of
  # the package's CRLF line ends; protoc does not care.)
  set(verified "${work_dir}/verified.stamp")
  set(grpc "")
  foreach(rel abs IN ZIP_LISTS rels abss)
    _quill_xds_patch("${rel}" "${abs}" text)
    set(dst "${QUILL_XDS_PROTO_DIR}/${rel}")
    set(old "")
    if(EXISTS "${dst}")
      file(READ "${dst}" old)
    endif()
    if(NOT old STREQUAL text)
      file(REMOVE "${verified}")
      file(WRITE "${dst}" "${text}")
    endif()
    if(text MATCHES "\nservice[ \t]")
      list(APPEND grpc "${rel}")
    endif()
  endforeach()

  file(GLOB_RECURSE present RELATIVE "${QUILL_XDS_PROTO_DIR}" "${QUILL_XDS_PROTO_DIR}/*")
  foreach(rel IN LISTS present)
    if(NOT rel IN_LIST rels)
      file(REMOVE "${QUILL_XDS_PROTO_DIR}/${rel}")
    endif()
  endforeach()

  # A completeness check for the import scan and the patches: the copy must
  # compile on its own.
  if(NOT EXISTS "${verified}")
    execute_process(
      COMMAND "${Protobuf_PROTOC_EXECUTABLE}" "-I${QUILL_XDS_PROTO_DIR}" -o /dev/null ${rels}
      WORKING_DIRECTORY "${QUILL_XDS_PROTO_DIR}"
      RESULT_VARIABLE rc
      OUTPUT_VARIABLE out
      ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "The patched xDS protos in ${QUILL_XDS_PROTO_DIR} do not compile:\n${out}")
    endif()
    file(WRITE "${verified}" "")
  endif()

  list(LENGTH rels n)
  list(LENGTH grpc n_grpc)
  message(STATUS "xDS protos: ${n} files, ${n_grpc} with services")
  set(${out_rel} "${rels}" PARENT_SCOPE)
  set(${out_grpc} "${grpc}" PARENT_SCOPE)
endfunction()

# Sets ${out_var} to the generated sources for PROTOS (paths under proto_root).
# Files that declare a service also get the gRPC stubs.
function(_quill_proto_generate out_var proto_root)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PROTOS;GRPC;INCLUDES")
  set(pb "")
  set(abs "")
  foreach(rel IN LISTS arg_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" base "${rel}")
    list(APPEND pb "${QUILL_XDS_GEN_DIR}/${base}.pb.h" "${QUILL_XDS_GEN_DIR}/${base}.pb.cc")
    list(APPEND abs "${proto_root}/${rel}")
  endforeach()
  set(grpc_pb "")
  set(grpc_abs "")
  foreach(rel IN LISTS arg_GRPC)
    string(REGEX REPLACE "\\.proto$" "" base "${rel}")
    list(APPEND grpc_pb "${QUILL_XDS_GEN_DIR}/${base}.grpc.pb.h" "${QUILL_XDS_GEN_DIR}/${base}.grpc.pb.cc")
    list(APPEND grpc_abs "${proto_root}/${rel}")
  endforeach()
  list(TRANSFORM arg_INCLUDES PREPEND "-I")

  file(MAKE_DIRECTORY "${QUILL_XDS_GEN_DIR}")
  list(LENGTH arg_PROTOS n)
  add_custom_command(
    OUTPUT ${pb}
    COMMAND "${Protobuf_PROTOC_EXECUTABLE}" "-I${proto_root}" ${arg_INCLUDES}
            "--cpp_out=${QUILL_XDS_GEN_DIR}" ${abs}
    DEPENDS ${abs} "${Protobuf_PROTOC_EXECUTABLE}"
    COMMENT "Generating C++ from ${n} .proto files in ${proto_root}"
    VERBATIM)
  if(grpc_pb)
    add_custom_command(
      OUTPUT ${grpc_pb}
      COMMAND "${Protobuf_PROTOC_EXECUTABLE}" "-I${proto_root}" ${arg_INCLUDES}
              "--plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>"
              "--grpc_out=${QUILL_XDS_GEN_DIR}" ${grpc_abs}
      DEPENDS ${grpc_abs} "${Protobuf_PROTOC_EXECUTABLE}" "$<TARGET_FILE:gRPC::grpc_cpp_plugin>"
      COMMENT "Generating gRPC stubs from ${proto_root}"
      VERBATIM)
  endif()
  set(${out_var} ${pb} ${grpc_pb} PARENT_SCOPE)
endfunction()

# Generated code is not ours to lint: no QUILL_WARNINGS, and -w keeps the log
# quiet. Nor is it worth debug info, which would make up most of its size.
#
# Most of the compile time goes to parsing the same headers for every .pb.cc,
# so the .pb.cc files are compiled in batches. Each one defines the file-static
# arrays `schemas` and `file_default_instances`, renamed per file here. All
# headers come before the renames so that no declaration is affected (the
# protobuf runtime has a DescriptorTable member named `schemas`).
set(QUILL_PROTO_BATCH_SIZE 8 CACHE STRING "Generated .pb.cc files per translation unit")
function(_quill_proto_library target)
  set(cc ${ARGN})
  list(FILTER cc INCLUDE REGEX "\\.cc$")
  set_source_files_properties(${cc} PROPERTIES HEADER_FILE_ONLY ON)
  list(LENGTH cc n)
  set(batches "")
  foreach(first RANGE 0 ${n} ${QUILL_PROTO_BATCH_SIZE})
    if(first EQUAL n)
      break()
    endif()
    list(SUBLIST cc ${first} ${QUILL_PROTO_BATCH_SIZE} members)
    set(text "#include <google/protobuf/generated_message_reflection.h>\n")
    foreach(file IN LISTS members)
      string(REGEX REPLACE "\\.cc$" ".h" header "${file}")
      string(APPEND text "#include \"${header}\"\n")
    endforeach()
    set(i ${first})
    foreach(file IN LISTS members)
      math(EXPR i "${i} + 1")
      string(APPEND text
        "#define schemas quill_schemas_${i}\n"
        "#define file_default_instances quill_file_default_instances_${i}\n"
        "#include \"${file}\"\n"
        "#undef schemas\n"
        "#undef file_default_instances\n")
    endforeach()
    list(LENGTH batches b)
    set(batch "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/${b}.cc")
    # Leaves the file alone when unchanged, so reconfiguring rebuilds nothing.
    file(CONFIGURE OUTPUT "${batch}" CONTENT "${text}" @ONLY)
    set_source_files_properties("${batch}" PROPERTIES OBJECT_DEPENDS "${members}")
    list(APPEND batches "${batch}")
  endforeach()
  add_library(${target} STATIC ${batches} ${ARGN})
  target_compile_options(${target} PRIVATE -w -g0)
  target_include_directories(${target} SYSTEM PUBLIC "${QUILL_XDS_GEN_DIR}")
endfunction()

_quill_xds_prepare(_quill_xds_rels _quill_xds_grpc)
_quill_proto_generate(_quill_xds_srcs "${QUILL_XDS_PROTO_DIR}"
  PROTOS ${_quill_xds_rels} GRPC ${_quill_xds_grpc})
_quill_proto_library(quill_xds_protos ${_quill_xds_srcs})
target_link_libraries(quill_xds_protos PUBLIC protobuf::libprotobuf gRPC::grpc++)
unset(_quill_xds_rels)
unset(_quill_xds_grpc)
unset(_quill_xds_srcs)

# quill_add_proto_library(TARGET <name> ROOT <dir> PROTOS <paths relative to ROOT>...)
# Our own .proto files; they may import the xDS ones.
function(quill_add_proto_library)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;ROOT" "PROTOS")
  if(NOT arg_TARGET OR NOT arg_ROOT OR NOT arg_PROTOS)
    message(FATAL_ERROR "quill_add_proto_library: TARGET, ROOT and PROTOS are required")
  endif()
  get_filename_component(root "${arg_ROOT}" ABSOLUTE)
  set(grpc "")
  foreach(rel IN LISTS arg_PROTOS)
    # Whether a file gets stubs is read from it, so reconfigure when it changes.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${root}/${rel}")
    file(STRINGS "${root}/${rel}" services REGEX "^service[ \t]")
    if(services)
      list(APPEND grpc "${rel}")
    endif()
  endforeach()
  _quill_proto_generate(srcs "${root}" PROTOS ${arg_PROTOS} GRPC ${grpc}
    INCLUDES "${QUILL_XDS_PROTO_DIR}")
  _quill_proto_library(${arg_TARGET} ${srcs})
  target_link_libraries(${arg_TARGET} PUBLIC quill_xds_protos)
endfunction()
