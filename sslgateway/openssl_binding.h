#pragma once
// The TLS library (libssl and libcrypto of OpenSSL 3) is not linked: it is
// opened at run time by file name ("libssl.so.3", then "libssl.so"; the same
// for libcrypto), a fixed table of entry points is looked up by name, the
// library is initialised once and its random generator seeded. A short
// load-status text records what happened.
//
// Every entry point is a variable in namespace ossl with the library's own
// prototype (decltype of the header's function), so each call through it is
// type-checked. The table keeps the names the program has always used; where
// OpenSSL 3 has no function of that name (it became a macro or went away) the
// variable of that name holds the 3.0 function that replaced it, and where
// 3.0 needs nothing (its own locking, its own clean-up at exit) or never had
// the function (SSLv2, SSLv3), the name stays in the table without a
// variable.
//
// The library is never cleaned up in the process (OPENSSL_cleanup would make
// a later initialisation impossible) and never unmapped: an unload forgets
// the handles and traces its steps, the next load finds the same library.
//
// Include this header after any other OpenSSL header: it removes the
// library's compatibility macros that carry the table's names.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include "platform/dynamic_library.h"

#undef SSL_get_peer_certificate
#undef SSLv23_method
#undef SSLv23_server_method
#undef SSLv23_client_method
#undef SSL_library_init
#undef SSL_load_error_strings
#undef OpenSSL_add_all_ciphers
#undef OpenSSL_add_all_digests
#undef OpenSSL_add_all_algorithms
#undef OpenSSL_add_all_algorithms_noconf
#undef OpenSSL_add_all_algorithms_conf
#undef SSLeay_version
#undef ENGINE_cleanup
#undef ERR_free_strings
#undef EVP_cleanup
#undef CRYPTO_cleanup_all_ex_data
#undef sk_pop_free
#undef CRYPTO_num_locks
#undef CRYPTO_set_locking_callback
#undef CRYPTO_set_id_callback
#undef X509_NAME_hash
#undef X509_set_notBefore
#undef X509_set_notAfter

// The program's entry-point table, in lookup order.
//   E(name, symbol, library, need): a variable `name` typed like `symbol`,
//     looked up as `symbol` in libssl (Ssl) or libcrypto (Crypto);
//     need is Required or Optional.
//   N(name, library, why): a name of the table that OpenSSL 3 does not need
//     or never had; no variable, never missing.
#define KX_OPENSSL_TABLE(E, N)                                                      \
  /* context */                                                                     \
  E(SSL_CTX_new, SSL_CTX_new, Ssl, Required)                                        \
  E(SSL_CTX_free, SSL_CTX_free, Ssl, Required)                                      \
  E(SSL_CTX_set_cipher_list, SSL_CTX_set_cipher_list, Ssl, Required)                \
  E(SSL_CTX_use_certificate, SSL_CTX_use_certificate, Ssl, Required)                \
  E(SSL_CTX_use_certificate_file, SSL_CTX_use_certificate_file, Ssl, Required)      \
  E(SSL_CTX_use_PrivateKey, SSL_CTX_use_PrivateKey, Ssl, Required)                  \
  E(SSL_CTX_use_PrivateKey_file, SSL_CTX_use_PrivateKey_file, Ssl, Required)        \
  E(SSL_CTX_check_private_key, SSL_CTX_check_private_key, Ssl, Required)            \
  E(SSL_CTX_set_default_passwd_cb, SSL_CTX_set_default_passwd_cb, Ssl, Required)    \
  E(SSL_CTX_set_default_passwd_cb_userdata, SSL_CTX_set_default_passwd_cb_userdata, Ssl, Required) \
  E(SSL_CTX_set_verify, SSL_CTX_set_verify, Ssl, Required)                          \
  E(SSL_CTX_set_verify_depth, SSL_CTX_set_verify_depth, Ssl, Required)              \
  E(SSL_CTX_get_verify_depth, SSL_CTX_get_verify_depth, Ssl, Required)              \
  E(SSL_CTX_load_verify_locations, SSL_CTX_load_verify_locations, Ssl, Required)    \
  E(SSL_CTX_set_default_verify_paths, SSL_CTX_set_default_verify_paths, Ssl, Required) \
  E(SSL_CTX_set_client_CA_list, SSL_CTX_set_client_CA_list, Ssl, Required)          \
  E(SSL_load_client_CA_file, SSL_load_client_CA_file, Ssl, Required)                \
  E(SSL_CTX_set_session_id_context, SSL_CTX_set_session_id_context, Ssl, Required)  \
  /* connection */                                                                  \
  E(SSL_new, SSL_new, Ssl, Required)                                                \
  E(SSL_free, SSL_free, Ssl, Required)                                              \
  E(SSL_set_fd, SSL_set_fd, Ssl, Required)                                          \
  E(SSL_connect, SSL_connect, Ssl, Required)                                        \
  E(SSL_accept, SSL_accept, Ssl, Required)                                          \
  E(SSL_read, SSL_read, Ssl, Required)                                              \
  E(SSL_peek, SSL_peek, Ssl, Required)                                              \
  E(SSL_write, SSL_write, Ssl, Required)                                            \
  E(SSL_get_error, SSL_get_error, Ssl, Required)                                    \
  E(SSL_shutdown, SSL_shutdown, Ssl, Required)                                      \
  E(SSL_get_session, SSL_get_session, Ssl, Required)                                \
  E(SSL_state_string_long, SSL_state_string_long, Ssl, Required)                    \
  /* 3.0: the caller frees the certificate */                                       \
  E(SSL_get_peer_certificate, SSL_get1_peer_certificate, Ssl, Required)             \
  E(SSL_get_certificate, SSL_get_certificate, Ssl, Required)                        \
  E(SSL_get_privatekey, SSL_get_privatekey, Ssl, Required)                          \
  E(SSL_set_ex_data, SSL_set_ex_data, Ssl, Required)                                \
  E(SSL_get_ex_data, SSL_get_ex_data, Ssl, Required)                                \
  /* protocol methods */                                                            \
  N(SSLv2_method, Ssl, "not offered")                                               \
  N(SSLv2_server_method, Ssl, "not offered")                                        \
  N(SSLv2_client_method, Ssl, "not offered")                                        \
  N(SSLv3_method, Ssl, "not offered")                                               \
  N(SSLv3_server_method, Ssl, "not offered")                                        \
  N(SSLv3_client_method, Ssl, "not offered")                                        \
  E(SSLv23_method, TLS_method, Ssl, Required)                                       \
  E(SSLv23_server_method, TLS_server_method, Ssl, Required)                         \
  E(SSLv23_client_method, TLS_client_method, Ssl, Required)                         \
  E(TLSv1_method, TLSv1_method, Ssl, Required)                                      \
  E(TLSv1_server_method, TLSv1_server_method, Ssl, Required)                        \
  E(TLSv1_client_method, TLSv1_client_method, Ssl, Required)                        \
  /* ciphers */                                                                     \
  E(SSL_get_current_cipher, SSL_get_current_cipher, Ssl, Required)                  \
  E(SSL_CIPHER_description, SSL_CIPHER_description, Ssl, Required)                  \
  E(SSL_CIPHER_get_name, SSL_CIPHER_get_name, Ssl, Required)                        \
  E(SSL_CIPHER_get_version, SSL_CIPHER_get_version, Ssl, Required)                  \
  E(SSL_CIPHER_get_bits, SSL_CIPHER_get_bits, Ssl, Required)                        \
  /* set-up; 3.0 initialises through two functions with option bits */             \
  E(SSL_library_init, OPENSSL_init_ssl, Ssl, Required)                              \
  E(SSL_load_error_strings, OPENSSL_init_ssl, Ssl, Required)                        \
  E(SSL_COMP_get_compression_methods, SSL_COMP_get_compression_methods, Ssl, Required) \
  E(OpenSSL_add_all_ciphers, OPENSSL_init_crypto, Crypto, Required)                 \
  E(OpenSSL_add_all_digests, OPENSSL_init_crypto, Crypto, Required)                 \
  E(SSLeay_version, OpenSSL_version, Crypto, Required)                              \
  /* clean-up; 3.0 cleans up at process exit by itself */                           \
  N(ENGINE_cleanup, Crypto, "cleaned up at exit")                                   \
  E(CONF_modules_unload, CONF_modules_unload, Crypto, Required)                     \
  N(ERR_free_strings, Crypto, "cleaned up at exit")                                 \
  N(EVP_cleanup, Crypto, "cleaned up at exit")                                      \
  N(CRYPTO_cleanup_all_ex_data, Crypto, "cleaned up at exit")                       \
  E(ERR_remove_state, ERR_remove_state, Crypto, Required)                           \
  E(sk_pop_free, OPENSSL_sk_pop_free, Crypto, Required)                             \
  E(CRYPTO_free, CRYPTO_free, Crypto, Required)                                     \
  /* threads and errors; 3.0 locks itself */                                        \
  N(CRYPTO_num_locks, Crypto, "locks itself")                                       \
  N(CRYPTO_set_locking_callback, Crypto, "locks itself")                            \
  N(CRYPTO_set_id_callback, Crypto, "locks itself")                                 \
  E(ERR_get_error, ERR_get_error, Crypto, Required)                                 \
  E(ERR_error_string, ERR_error_string, Crypto, Required)                           \
  /* random (found through libssl, which pulls in libcrypto) */                     \
  E(RAND_seed, RAND_seed, Ssl, Required)                                            \
  E(RAND_status, RAND_status, Ssl, Required)                                        \
  /* certificates and names */                                                      \
  E(X509_get_pubkey, X509_get_pubkey, Ssl, Required)                                \
  E(X509_NAME_get_text_by_NID, X509_NAME_get_text_by_NID, Ssl, Required)            \
  E(X509_new, X509_new, Crypto, Required)                                           \
  E(X509_free, X509_free, Crypto, Required)                                         \
  E(X509_get_subject_name, X509_get_subject_name, Crypto, Required)                 \
  E(X509_get_issuer_name, X509_get_issuer_name, Crypto, Required)                   \
  E(X509_NAME_oneline, X509_NAME_oneline, Crypto, Required)                         \
  E(X509_NAME_hash, X509_NAME_hash_ex, Crypto, Required)                            \
  E(X509_NAME_add_entry_by_txt, X509_NAME_add_entry_by_txt, Crypto, Required)       \
  E(X509_get_serialNumber, X509_get_serialNumber, Crypto, Required)                 \
  E(X509_digest, X509_digest, Crypto, Required)                                     \
  E(X509_set_version, X509_set_version, Crypto, Required)                           \
  E(X509_gmtime_adj, X509_gmtime_adj, Crypto, Required)                             \
  E(X509_set_notBefore, X509_set1_notBefore, Crypto, Required)                      \
  E(X509_set_notAfter, X509_set1_notAfter, Crypto, Required)                        \
  E(X509_set_pubkey, X509_set_pubkey, Crypto, Required)                             \
  E(X509_REQ_new, X509_REQ_new, Crypto, Required)                                   \
  E(X509_REQ_free, X509_REQ_free, Crypto, Required)                                 \
  E(X509_to_X509_REQ, X509_to_X509_REQ, Crypto, Required)                           \
  E(X509_REQ_set_pubkey, X509_REQ_set_pubkey, Crypto, Required)                     \
  /* verification store */                                                         \
  E(X509_STORE_CTX_get_ex_data, X509_STORE_CTX_get_ex_data, Crypto, Required)       \
  E(X509_STORE_CTX_get_error, X509_STORE_CTX_get_error, Crypto, Required)           \
  E(X509_STORE_CTX_get_error_depth, X509_STORE_CTX_get_error_depth, Crypto, Required) \
  E(X509_STORE_CTX_get_current_cert, X509_STORE_CTX_get_current_cert, Crypto, Required) \
  /* keys and digests */                                                            \
  E(EVP_PKEY_copy_parameters, EVP_PKEY_copy_parameters, Ssl, Required)              \
  E(EVP_PKEY_new, EVP_PKEY_new, Crypto, Required)                                   \
  E(EVP_PKEY_free, EVP_PKEY_free, Crypto, Required)                                 \
  E(EVP_PKEY_assign, EVP_PKEY_assign, Crypto, Required)                             \
  E(EVP_PKEY_type, EVP_PKEY_type, Crypto, Required)                                 \
  E(EVP_md5, EVP_md5, Crypto, Required)                                             \
  E(EVP_sha1, EVP_sha1, Crypto, Required)                                           \
  E(EVP_get_digestbyname, EVP_get_digestbyname, Crypto, Required)                  \
  /* objects and ASN.1 */                                                           \
  E(OBJ_obj2nid, OBJ_obj2nid, Crypto, Required)                                     \
  E(OBJ_nid2obj, OBJ_nid2obj, Crypto, Required)                                     \
  E(OBJ_nid2ln, OBJ_nid2ln, Crypto, Required)                                       \
  E(OBJ_nid2sn, OBJ_nid2sn, Crypto, Required)                                       \
  E(ASN1_INTEGER_set, ASN1_INTEGER_set, Crypto, Required)                           \
  E(ASN1_INTEGER_get, ASN1_INTEGER_get, Crypto, Required)                           \
  E(ASN1_STRING_type_new, ASN1_STRING_type_new, Crypto, Required)                   \
  E(ASN1_STRING_free, ASN1_STRING_free, Crypto, Required)                           \
  /* optional */                                                                    \
  E(DTLSv1_method, DTLSv1_method, Ssl, Optional)                                    \
  E(DTLSv1_server_method, DTLSv1_server_method, Ssl, Optional)                      \
  E(DTLSv1_client_method, DTLSv1_client_method, Ssl, Optional)                      \
  E(SSL_SESSION_get_id, SSL_SESSION_get_id, Ssl, Optional)                          \
  E(OpenSSL_add_all_algorithms_noconf, OPENSSL_init_crypto, Crypto, Optional)       \
  E(OpenSSL_add_all_algorithms_conf, OPENSSL_init_crypto, Crypto, Optional)         \
  E(OpenSSL_add_all_algorithms, OPENSSL_init_crypto, Crypto, Optional)              \
  E(EVP_sha512, EVP_sha512, Crypto, Optional)                                       \
  E(EVP_sha384, EVP_sha384, Crypto, Optional)                                       \
  E(EVP_sha256, EVP_sha256, Crypto, Optional)                                       \
  E(EVP_sha224, EVP_sha224, Crypto, Optional)

// Entry points that reading certificates from memory, the real validity
// dates, the key check, the gateway's verification and its TLS transport
// (server name, its own reading side, the reasons of a failure) need in 3.0;
// looked up after the table, all required.
#define KX_OPENSSL_EXTRA(E)                                                         \
  E(OpenSSL_version_num, OpenSSL_version_num, Crypto, Required)                     \
  E(ERR_clear_error, ERR_clear_error, Crypto, Required)                              \
  E(BIO_new_mem_buf, BIO_new_mem_buf, Crypto, Required)                             \
  E(BIO_free, BIO_free, Crypto, Required)                                           \
  E(PEM_read_bio_X509, PEM_read_bio_X509, Crypto, Required)                         \
  E(PEM_read_bio_PrivateKey, PEM_read_bio_PrivateKey, Crypto, Required)             \
  E(X509_check_private_key, X509_check_private_key, Crypto, Required)               \
  E(X509_get0_notBefore, X509_get0_notBefore, Crypto, Required)                     \
  E(X509_get0_notAfter, X509_get0_notAfter, Crypto, Required)                       \
  E(ASN1_TIME_to_tm, ASN1_TIME_to_tm, Crypto, Required)                             \
  E(ASN1_STRING_length, ASN1_STRING_length, Crypto, Required)                       \
  E(ASN1_STRING_get0_data, ASN1_STRING_get0_data, Crypto, Required)                 \
  E(X509_STORE_add_cert, X509_STORE_add_cert, Crypto, Required)                     \
  E(X509_STORE_set_flags, X509_STORE_set_flags, Crypto, Required)                   \
  E(X509_verify_cert_error_string, X509_verify_cert_error_string, Crypto, Required) \
  E(SSL_CTX_get_cert_store, SSL_CTX_get_cert_store, Ssl, Required)                  \
  E(SSL_CTX_ctrl, SSL_CTX_ctrl, Ssl, Required)                                      \
  E(SSL_CTX_set_ex_data, SSL_CTX_set_ex_data, Ssl, Required)                        \
  E(SSL_CTX_get_ex_data, SSL_CTX_get_ex_data, Ssl, Required)                        \
  E(SSL_get_SSL_CTX, SSL_get_SSL_CTX, Ssl, Required)                                \
  E(SSL_pending, SSL_pending, Ssl, Required)                                        \
  E(SSL_has_pending, SSL_has_pending, Ssl, Required)                                \
  E(SSL_set_read_ahead, SSL_set_read_ahead, Ssl, Required)                          \
  E(SSL_set_default_read_buffer_len, SSL_set_default_read_buffer_len, Ssl, Required) \
  E(SSL_get_verify_result, SSL_get_verify_result, Ssl, Required)                    \
  E(SSL_get_ex_data_X509_STORE_CTX_idx, SSL_get_ex_data_X509_STORE_CTX_idx, Ssl, Required) \
  E(SSL_ctrl, SSL_ctrl, Ssl, Required)                                              \
  E(SSL_get_rbio, SSL_get_rbio, Ssl, Required)                                      \
  E(SSL_in_init, SSL_in_init, Ssl, Required)                                        \
  E(SSL_renegotiate_pending, SSL_renegotiate_pending, Ssl, Required)                \
  E(SSL_set0_rbio, SSL_set0_rbio, Ssl, Required)                                    \
  E(BIO_get_new_index, BIO_get_new_index, Crypto, Required)                         \
  E(BIO_meth_new, BIO_meth_new, Crypto, Required)                                   \
  E(BIO_meth_free, BIO_meth_free, Crypto, Required)                                 \
  E(BIO_meth_set_read_ex, BIO_meth_set_read_ex, Crypto, Required)                   \
  E(BIO_meth_set_ctrl, BIO_meth_set_ctrl, Crypto, Required)                         \
  E(BIO_new, BIO_new, Crypto, Required)                                             \
  E(BIO_set_data, BIO_set_data, Crypto, Required)                                   \
  E(BIO_get_data, BIO_get_data, Crypto, Required)                                   \
  E(BIO_set_init, BIO_set_init, Crypto, Required)                                   \
  E(BIO_set_flags, BIO_set_flags, Crypto, Required)                                 \
  E(BIO_clear_flags, BIO_clear_flags, Crypto, Required)                             \
  E(ERR_peek_error, ERR_peek_error, Crypto, Required)                               \
  E(ERR_reason_error_string, ERR_reason_error_string, Crypto, Required)             \
  E(X509_get0_pubkey, X509_get0_pubkey, Crypto, Required)                           \
  E(EVP_PKEY_get_bits, EVP_PKEY_get_bits, Crypto, Required)                         \
  E(SSL_CTX_set_security_level, SSL_CTX_set_security_level, Ssl, Required)

// Some entry points are deprecated in 3.0 but still the ones the table names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
namespace ossl {
#define KX_OPENSSL_DECLARE(name, symbol, lib, need) extern decltype(&::symbol) name;
#define KX_OPENSSL_SKIP(name, lib, why)
KX_OPENSSL_TABLE(KX_OPENSSL_DECLARE, KX_OPENSSL_SKIP)
KX_OPENSSL_EXTRA(KX_OPENSSL_DECLARE)
#undef KX_OPENSSL_DECLARE
#undef KX_OPENSSL_SKIP
}  // namespace ossl
#pragma GCC diagnostic pop

// One row of the entry-point table.
struct SslEntryPoint {
  const char* name;    // the program's name
  const char* symbol;  // looked up in 3.0; empty: not looked up
  bool inSsl;          // looked up through libssl (else libcrypto)
  bool required;
  bool extra;          // not one of the program's historic names
};
// The table (its historic names first, in lookup order, then the extras).
const std::vector<SslEntryPoint>& SslEntryPointTable();

// ---- state ----------------------------------------------------------------------

// File names under which the libraries were loaded (the last name tried when
// none loaded); empty before the first load. Safe from any thread.
std::string CryptoLibFileName();
std::string SslLibFileName();
// Required names the last load did not find.
std::vector<std::string> SslFailedProcNames();
// The load-status text: message lines ("HH:MM:SS.zzz|I|...") joined by CR LF.
std::string SslLoadStatus();
// Whether loading has completed (and not been undone).
bool SslLoaded();
// Adds a line of the TLS layer (CR LF in front when the text is not empty).
void AppendSslLoadStatus(const std::string& line);

// The TLS layer's object of an SSL handle (ex data index 0).
void SslSetAppData(SSL* ssl, void* data);
void* SslGetAppData(SSL* ssl);

// ---- loading ---------------------------------------------------------------------

// Opens the first of name + ".so" + suffix that loads. fileName is the last
// name tried; handle null when none loaded. A library once opened stays open
// for the life of the process and is handed out again by the next open.
void LoadLibraryWithVersions(const std::string& name, const std::vector<std::string>& suffixes,
                             std::string& fileName, platform::DynamicLibrary*& handle);
// ".3" and "" in this order: never another library's "libssl3.so".
const std::vector<std::string>& SslLibrarySuffixes();

// Opens libcrypto and libssl (each only while not already open), looks up the
// table and initialises the library. False when a library does not open or a
// required name is missing (the libraries then stay open).
bool LoadOpenSSL(std::string& cryptoFileName, std::string& sslFileName);
// -1 without the library, else 1 + the number of seeding passes (2..100).
int SeedOpenSSLRandom();
// Loads once (serialised) and fills the load-status text.
bool EnsureSslLoaded();
// Undoes EnsureSslLoaded; trace is "-" when nothing was loaded, else the
// unload trace ("Unload SSL: 1 2 3 4 5 6 7").
void ReleaseSslLibrary(std::string& trace);
void UnloadOpenSSL(std::string& trace);

// ---- module life and tests --------------------------------------------------------------

// End of the program: both file names and the list of missing names cleared.
void FinaliseOpenSslBinding();
// Tests: the base names tried ("libcrypto", "libssl" by default; empty
// restores them) and forgetting the open handles, so a test that pointed
// the names at another library leaves the next load clean.
void SetSslLibraryBaseNamesForTests(const std::string& crypto, const std::string& ssl);
void ForgetSslLibrariesForTests();
