# Generates the certificates of the HTTPS test server into the build tree at configure time, so that
# no private key lives in the repository:
#   ca.pem                                trusted test CA (tests point libcurl at it)
#   localhost.pem/.key                    leaf for DNS:localhost, IP:127.0.0.1, signed by the test CA
#   wronghost.pem/.key                    leaf for DNS:wrong.example only, signed by the test CA
#   untrusted-ca.pem                      a second CA that no test trusts
#   untrusted-localhost.pem/.key          leaf for DNS:localhost, IP:127.0.0.1, signed by the untrusted CA
# The set is made again when this file changes or a file is missing.

set(TUMO_TEST_CERTIFICATES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(tumo_generate_test_certificates out_dir)
    find_program(TUMO_OPENSSL_EXECUTABLE openssl REQUIRED)
    set(files ca.pem localhost.pem localhost.key wronghost.pem wronghost.key
              untrusted-ca.pem untrusted-localhost.pem untrusted-localhost.key)
    file(SHA256 "${TUMO_TEST_CERTIFICATES_SCRIPT}" script_hash)
    set(stamp "${out_dir}/generated.stamp")
    set(complete FALSE)
    if(EXISTS "${stamp}")
        file(READ "${stamp}" stamp_hash)
        if(stamp_hash STREQUAL script_hash)
            set(complete TRUE)
            foreach(f IN LISTS files)
                if(NOT EXISTS "${out_dir}/${f}")
                    set(complete FALSE)
                endif()
            endforeach()
        endif()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TUMO_TEST_CERTIFICATES_SCRIPT}")
    if(complete)
        return()
    endif()

    file(REMOVE_RECURSE "${out_dir}")
    file(MAKE_DIRECTORY "${out_dir}")
    # A minimal request config keeps the system's openssl.cnf from adding extensions of its own.
    file(WRITE "${out_dir}/req.cnf" "[req]\ndistinguished_name = dn\n[dn]\n")
    file(WRITE "${out_dir}/localhost.ext"
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n"
        "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    file(WRITE "${out_dir}/wronghost.ext"
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n"
        "subjectAltName=DNS:wrong.example\n")

    macro(run_openssl)
        execute_process(COMMAND "${TUMO_OPENSSL_EXECUTABLE}" ${ARGN}
            WORKING_DIRECTORY "${out_dir}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
        endif()
    endmacro()

    # Wine's certificate check (the tests under wine verify these through Schannel) refuses a P-256
    # signature whose r or s is shorter than 32 bytes, about one in 128: such a certificate is signed
    # again. full_signature(VAR name) sets VAR when both halves of name.pem's signature are whole.
    function(full_signature var name)
        execute_process(COMMAND "${TUMO_OPENSSL_EXECUTABLE}" x509 -in ${name}.pem -outform DER -out ${name}.der
            WORKING_DIRECTORY "${out_dir}" RESULT_VARIABLE rc)
        execute_process(COMMAND "${TUMO_OPENSSL_EXECUTABLE}" asn1parse -inform DER -in ${name}.der
            WORKING_DIRECTORY "${out_dir}" OUTPUT_VARIABLE parsed RESULT_VARIABLE rc2)
        set(${var} FALSE PARENT_SCOPE)
        if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0)
            return()
        endif()
        # The last line is the signature's BIT STRING; its content is the DER of r and s.
        string(REGEX MATCHALL "[ ]*([0-9]+):d=1[^\n]*BIT STRING" bits "${parsed}")
        list(GET bits -1 last)
        string(REGEX REPLACE "^[ ]*([0-9]+):.*" "\\1" offset "${last}")
        execute_process(COMMAND "${TUMO_OPENSSL_EXECUTABLE}" asn1parse -inform DER -in ${name}.der
            -strparse ${offset} WORKING_DIRECTORY "${out_dir}" OUTPUT_VARIABLE halves)
        file(REMOVE "${out_dir}/${name}.der")
        string(REGEX MATCHALL "l= *3[23] prim: INTEGER" whole "${halves}")
        list(LENGTH whole count)
        if(count EQUAL 2)
            set(${var} TRUE PARENT_SCOPE)
        endif()
    endfunction()

    macro(make_key name)
        run_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ${name}.key)
    endmacro()

    macro(make_ca name cn)
        make_key(${name})
        foreach(attempt RANGE 63)
            run_openssl(req -config req.cnf -x509 -new -key ${name}.key -sha256 -days 3650 -subj "/CN=${cn}"
                -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
                -out ${name}.pem)
            full_signature(whole ${name})
            if(whole)
                break()
            endif()
        endforeach()
    endmacro()

    macro(make_leaf name cn ca ext)
        make_key(${name})
        run_openssl(req -config req.cnf -new -key ${name}.key -subj "/CN=${cn}" -out ${name}.csr)
        foreach(attempt RANGE 63)
            run_openssl(x509 -req -in ${name}.csr -CA ${ca}.pem -CAkey ${ca}.key -CAcreateserial
                -CAserial ${ca}.srl -days 3650 -sha256 -extfile ${ext} -out ${name}.pem)
            full_signature(whole ${name})
            if(whole)
                break()
            endif()
        endforeach()
    endmacro()

    make_ca(ca "TumoUser Test CA")
    make_leaf(localhost localhost ca localhost.ext)
    make_leaf(wronghost wrong.example ca wronghost.ext)
    make_ca(untrusted-ca "TumoUser Untrusted Test CA")
    make_leaf(untrusted-localhost localhost untrusted-ca localhost.ext)

    file(WRITE "${stamp}" "${script_hash}")
endfunction()
