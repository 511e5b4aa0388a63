/*
 * Converts the TLS records and the cluster template between JSON and the Ombrix::Http types, one
 * reader and usually one writer per record. Each reader builds a FromJsonLog named after its
 * record and walks the object key by key with WalkObject; nested objects go to the matching
 * reader, and the first false stops the walk and is returned. Most readers write into out as they
 * go, so a failed read can leave out partly filled; ClusterTemplateFromJson alone builds a local
 * record and assigns out only on success. Writers emit just the optional members that are set.
 */
#include "apps/quillproxy/rest/json/tlsJson.h"

#include <optional>
#include <utility>

#include "apps/quillproxy/rest/json/httpFiltersJson.h"

namespace QuillProxy {
namespace Json {

using namespace Ombrix::Http;

namespace {

// Upper bound on the byte length of an upstream "sni"; a 256-byte name fails as out of range.
constexpr size_t kMaxSniBytes = 255;
// Inclusive bounds on the length of each "verify_certificate_hash" entry: 64 and 95 bytes pass, 63
// or 96 fail.
constexpr size_t kMinHashBytes = 64;
constexpr size_t kMaxHashBytes = 95;

// Seeds the variant with an empty InlineString, so an empty JSON object yields an empty inline
// string rather than no source; out is set only when the read succeeds.
bool ReadDataSource(const Logger* logger, const JsonValue& json, std::optional<DataSource>& out) {
  DataSource source = InlineString{};
  if (!DataSourceFromJson(logger, json, source)) {
    return false;
  }
  out = std::move(source);
  return true;
}

// Reads the version by name through TlsVersionFromName; an unknown name fails with a line naming
// both the key and the text, and leaves out unchanged.
bool ReadTlsVersion(const FromJsonLog& log, std::string_view key, const JsonValue& value,
                    std::optional<TlsProtocolVersion>& out) {
  std::string name;
  if (!ReadString(log, key, value, name)) {
    return false;
  }
  TlsProtocolVersion version{};
  if (!TlsVersionFromName(name, version)) {
    return log.Fail("Invalid %1 value: %2", key, name);
  }
  out = version;
  return true;
}

}  // namespace

// Keys other than "common_tls_context" and "sni" are ignored without a log line. The nested
// context is read into a local first, so a failing nested read leaves out.common_tls_context as it
// was.
bool UpstreamTlsContextFromJson(const Logger* logger, const JsonValue& json, UpstreamTlsContext& out) {
  const FromJsonLog log(logger, "UpstreamTlsContext");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "common_tls_context") {
      CommonTlsContext common;
      if (!CommonTlsContextFromJson(logger, value, common)) {
        return false;
      }
      out.common_tls_context = std::move(common);
    } else if (key == "sni") {
      std::string sni;
      if (!ReadString(log, key, value, sni)) {
        return false;
      }
      // The limit counts bytes of the string, not characters, so a multi-byte name reaches it
      // sooner.
      if (sni.size() > kMaxSniBytes) {
        return log.OutOfRange(key, std::to_string(sni.size()) + " bytes");
      }
      out.sni = std::move(sni);
    }
    return true;
  });
}

// Writes bare members with no StartObject or EndObject, so the caller must open and close the
// enclosing object; CommonTlsContextToJson, by contrast, writes its own braces.
void UpstreamTlsContextToJson(JsonWriter& writer, const UpstreamTlsContext& context) {
  if (context.common_tls_context) {
    writer.Key("common_tls_context");
    CommonTlsContextToJson(writer, *context.common_tls_context);
  }
  if (context.sni) {
    writer.Member("sni", *context.sni);
  }
}

// Only "common_tls_context" is read; every other key is skipped without a log line.
bool DownstreamTlsContextFromJson(const Logger* logger, const JsonValue& json, DownstreamTlsContext& out) {
  const FromJsonLog log(logger, "DownstreamTlsContext");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "common_tls_context") {
      CommonTlsContext common;
      if (!CommonTlsContextFromJson(logger, value, common)) {
        return false;
      }
      out.common_tls_context = std::move(common);
    }
    return true;
  });
}

// A repeated key replaces the earlier value, because each branch reads into a fresh local and
// moves it in; "tls_certificates" is therefore not appended across repeats.
bool CommonTlsContextFromJson(const Logger* logger, const JsonValue& json, CommonTlsContext& out) {
  const FromJsonLog log(logger, "CommonTlsContext");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "tls_params") {
      TlsParameters parameters;
      if (!TlsParametersFromJson(logger, value, parameters)) {
        return false;
      }
      out.tls_params = std::move(parameters);
    } else if (key == "tls_certificates") {
      std::vector<TlsCertificate> certificates;
      if (!TlsCertificatesFromJson(logger, value, certificates)) {
        return false;
      }
      out.tls_certificates = std::move(certificates);
    } else if (key == "validation_context") {
      CertificateValidationContext validation;
      if (!CertificateValidationContextFromJson(logger, value, validation)) {
        return false;
      }
      out.validation_context = std::move(validation);
    } else if (key == "alpn_protocols") {
      std::string protocols;
      if (!ReadString(log, key, value, protocols)) {
        return false;
      }
      out.alpn_protocols = std::move(protocols);
    }
    return true;
  });
}

// Each certificate is written as its own object even when both of its members are absent, giving
// {} in the array.
void CommonTlsContextToJson(JsonWriter& writer, const CommonTlsContext& context) {
  writer.StartObject();
  if (context.tls_params) {
    writer.Key("tls_params");
    TlsParametersToJson(writer, *context.tls_params);
  }
  if (context.tls_certificates) {
    writer.Key("tls_certificates");
    writer.StartArray();
    for (const auto& certificate : *context.tls_certificates) {
      writer.StartObject();
      if (certificate.certificate_chain) {
        writer.Key("certificate_chain");
        DataSourceToJson(writer, *certificate.certificate_chain);
      }
      // An inline private key is written only when the writer allows inline private keys; a key
      // given by filename is always written. With a writer that refuses them, a certificate read
      // with "inline_string" keys comes back without "private_key".
      const bool inlineKey =
          certificate.private_key && std::holds_alternative<InlineString>(*certificate.private_key);
      if (certificate.private_key && (!inlineKey || writer.WritesInlinePrivateKeys())) {
        writer.Key("private_key");
        DataSourceToJson(writer, *certificate.private_key);
      }
      writer.EndObject();
    }
    writer.EndArray();
  }
  if (context.validation_context) {
    writer.Key("validation_context");
    CertificateValidationContextToJson(writer, *context.validation_context);
  }
  if (context.alpn_protocols) {
    writer.Member("alpn_protocols", *context.alpn_protocols);
  }
  writer.EndObject();
}

// Both spellings "cipher_suites" and "cypher_suites" fill the same field, while the writer emits
// only "cipher_suites". emplace() discards any earlier value before reading, so the last
// occurrence of a key wins.
bool TlsParametersFromJson(const Logger* logger, const JsonValue& json, TlsParameters& out) {
  const FromJsonLog log(logger, "TlsParameters");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "tls_minimum_protocol_version") {
      return ReadTlsVersion(log, key, value, out.tls_minimum_protocol_version);
    }
    if (key == "tls_maximum_protocol_version") {
      return ReadTlsVersion(log, key, value, out.tls_maximum_protocol_version);
    }
    if (key == "cipher_suites" || key == "cypher_suites") {
      return ReadString(log, key, value, out.cipher_suites.emplace());
    }
    if (key == "ecdh_curves") {
      return ReadString(log, key, value, out.ecdh_curves.emplace());
    }
    return true;
  });
}

void TlsParametersToJson(JsonWriter& writer, const TlsParameters& parameters) {
  writer.StartObject();
  if (parameters.tls_minimum_protocol_version) {
    // A version missing from TlsVersionNames is written as "TLS_AUTO".
    writer.Member("tls_minimum_protocol_version",
                  NameOf(TlsVersionNames, *parameters.tls_minimum_protocol_version, "TLS_AUTO"));
  }
  if (parameters.tls_maximum_protocol_version) {
    writer.Member("tls_maximum_protocol_version",
                  NameOf(TlsVersionNames, *parameters.tls_maximum_protocol_version, "TLS_AUTO"));
  }
  if (parameters.cipher_suites) {
    writer.Member("cipher_suites", *parameters.cipher_suites);
  }
  if (parameters.ecdh_curves) {
    writer.Member("ecdh_curves", *parameters.ecdh_curves);
  }
  writer.EndObject();
}

// Appends to out without clearing it and stops at the first failing element, leaving the elements
// read before it in place; CommonTlsContextFromJson passes a fresh vector.
bool TlsCertificatesFromJson(const Logger* logger, const JsonValue& json, std::vector<TlsCertificate>& out) {
  const FromJsonLog log(logger, "TlsCertificates");
  if (!json.IsArray()) {
    return log.NotAnArray();
  }
  for (const auto& element : json.GetArray()) {
    TlsCertificate certificate;
    if (!TlsCertificateFromJson(logger, element, certificate)) {
      return false;
    }
    out.push_back(std::move(certificate));
  }
  return true;
}

// Keys other than the two sources are ignored. Each source goes through ReadDataSource, so a
// source given as {} becomes an empty inline string.
bool TlsCertificateFromJson(const Logger* logger, const JsonValue& json, TlsCertificate& out) {
  const FromJsonLog log(logger, "TlsCertificate");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "certificate_chain") {
      return ReadDataSource(logger, value, out.certificate_chain);
    }
    if (key == "private_key") {
      return ReadDataSource(logger, value, out.private_key);
    }
    return true;
  });
}

// Every hash is checked before any is stored: one entry outside 64..95 bytes rejects the whole
// list, with the offending hash in the log line, and leaves out.verify_certificate_hash unchanged.
bool CertificateValidationContextFromJson(const Logger* logger, const JsonValue& json,
                                          CertificateValidationContext& out) {
  const FromJsonLog log(logger, "CertificateValidationContext");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "verify_certificate_hash") {
      std::vector<std::string> hashes;
      if (!StringsFromJson(logger, value, hashes)) {
        return false;
      }
      for (const auto& hash : hashes) {
        if (hash.size() < kMinHashBytes || hash.size() > kMaxHashBytes) {
          return log.OutOfRange(key, hash);
        }
      }
      out.verify_certificate_hash = std::move(hashes);
    } else if (key == "trusted_ca") {
      // Returns directly, since no further step follows a successful read.
      return ReadDataSource(logger, value, out.trusted_ca);
    }
    return true;
  });
}

void CertificateValidationContextToJson(JsonWriter& writer, const CertificateValidationContext& context) {
  writer.StartObject();
  if (context.trusted_ca) {
    writer.Key("trusted_ca");
    DataSourceToJson(writer, *context.trusted_ca);
  }
  if (context.verify_certificate_hash) {
    writer.Key("verify_certificate_hash");
    StringsToJson(writer, *context.verify_certificate_hash);
  }
  writer.EndObject();
}

// Each known key assigns out anew, so with both "inline_string" and "filename" present the later
// one wins; an unknown key fails the whole source. An empty object leaves out as it came in.
bool DataSourceFromJson(const Logger* logger, const JsonValue& json, DataSource& out) {
  const FromJsonLog log(logger, "DataSource");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    std::string text;
    if (key == "inline_string") {
      if (!ReadString(log, key, value, text)) {
        return false;
      }
      out = InlineString{std::move(text)};
    } else if (key == "filename") {
      if (!ReadString(log, key, value, text)) {
        return false;
      }
      out = Filename{std::move(text)};
    } else {
      return log.Fail("Invalid json. Unknown field: \"%1\"", key);
    }
    return true;
  });
}

void DataSourceToJson(JsonWriter& writer, const DataSource& source) {
  writer.StartObject();
  // Anything that is not an InlineString is read as the Filename alternative and written as
  // "filename".
  if (const auto* text = std::get_if<InlineString>(&source)) {
    writer.Member("inline_string", text->text);
  } else {
    writer.Member("filename", std::get<Filename>(source).path);
  }
  writer.EndObject();
}

// Unknown keys are logged through NotParsed but do not fail the read.
bool SocketInfoFromJson(const Logger* logger, const JsonValue& json, SocketInfo& out) {
  const FromJsonLog log(logger, "SocketInfo");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "hostname_index") {
      return ReadInteger(log, key, value, out.hostname_index);
    }
    if (key == "port_index") {
      return ReadInteger(log, key, value, out.port_index);
    }
    log.NotParsed(key);
    return true;
  });
}

// Like SocketInfoFromJson, an unknown key only logs.
bool PipeInfoFromJson(const Logger* logger, const JsonValue& json, PipeInfo& out) {
  const FromJsonLog log(logger, "PipeInfo");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "pipe_index") {
      return ReadInteger(log, key, value, out.pipe_index);
    }
    if (key == "pipe_prefix") {
      return ReadString(log, key, value, out.pipe_prefix);
    }
    log.NotParsed(key);
    return true;
  });
}

// Reads into a local template and assigns out only after the walk and the address check pass, so
// any failure leaves out untouched.
bool ClusterTemplateFromJson(const Logger* logger, const JsonValue& json, ClusterTemplate& out) {
  const FromJsonLog log(logger, "ClusterTemplate");
  ClusterTemplate read;
  // Holds the variant index of the alternative seen first: 0 for SocketInfo, 1 for PipeInfo. Empty
  // means no address key yet.
  std::optional<size_t> addressKind;  // the TemplateAddress alternative given first
  const bool walked = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "socket_info") {
      if (addressKind == size_t{1}) {
        return log.Fail(
            "socket_info is present but pipe_info was already provided. Only one of socket_info or pipe_info must "
            "be present.");
      }
      // A repeated socket_info is read again over the first.
      SocketInfo& info = addressKind ? std::get<SocketInfo>(read.address) : read.address.emplace<SocketInfo>();
      // Set after choosing the alternative, so the ternary above emplaces only on the first
      // socket_info.
      addressKind = 0;
      return SocketInfoFromJson(logger, value, info);
    }
    if (key == "pipe_info") {
      if (addressKind == size_t{0}) {
        return log.Fail(
            "pipe_info is present but socket_info was already provided. Only one of socket_info or pipe_info must "
            "be present.");
      }
      // A repeated pipe_info reads over the existing PipeInfo, so fields missing from the second
      // object keep their first values.
      PipeInfo& info = addressKind ? std::get<PipeInfo>(read.address) : read.address.emplace<PipeInfo>();
      addressKind = 1;
      return PipeInfoFromJson(logger, value, info);
    }
    if (key == "http_version_index") {
      return ReadInteger(log, key, value, read.http_version_index);
    }
    if (key == "connect_timeout") {
      // Read as a signed 64-bit count and range-checked as a duration before it is stored; a value
      // that fails the check is logged as out of range.
      int64_t seconds = 0;
      if (!ReadInteger(log, key, value, seconds)) {
        return false;
      }
      if (!IsDurationInRange(Seconds(seconds))) {
        return log.OutOfRange(key, std::to_string(seconds));
      }
      read.connect_timeout = Seconds(seconds);
      return true;
    }
    if (key == "tls_context") {
      // emplace() starts a fresh context, so a repeated "tls_context" does not merge with the
      // earlier one.
      return TlsContextTemplateFromJson(logger, value, read.tls_context.emplace());
    }
    if (key == "http2_protocol_options") {
      return Http2ProtocolOptionsFromJson(logger, value, read.http2_protocol_options.emplace());
    }
    log.NotParsed(key);
    return true;
  });
  if (!walked) {
    return false;
  }
  // Rejects templates with neither address; for example {"http_version_index": 1} fails here.
  if (!addressKind) {
    return log.Fail("Address info is missing. Exactly one of socket_info or pipe_info must be present.");
  }
  // A pipe address keeps no TLS context or HTTP/2 options even when the JSON gave them, so the
  // writer never emits those for a pipe template.
  if (*addressKind == 1) {
    read.tls_context.reset();
    read.http2_protocol_options.reset();
  }
  out = std::move(read);
  return true;
}

void ClusterTemplateToJson(JsonWriter& writer, const ClusterTemplate& clusterTemplate) {
  writer.StartObject();
  // The two branches mirror the variant; anything that is not a SocketInfo is read as the PipeInfo
  // alternative.
  if (const auto* socket = std::get_if<SocketInfo>(&clusterTemplate.address)) {
    writer.Key("socket_info");
    writer.StartObject();
    writer.Key("hostname_index");
    writer.Uint(socket->hostname_index);
    writer.Key("port_index");
    writer.Uint(socket->port_index);
    writer.EndObject();
  } else {
    const auto& pipe = std::get<PipeInfo>(clusterTemplate.address);
    writer.Key("pipe_info");
    writer.StartObject();
    writer.Key("pipe_index");
    writer.Uint(pipe.pipe_index);
    writer.Member("pipe_prefix", pipe.pipe_prefix);
    writer.EndObject();
  }
  // Always written, unlike the optional members that follow.
  writer.Key("http_version_index");
  writer.Uint(clusterTemplate.http_version_index);
  if (clusterTemplate.connect_timeout) {
    writer.Key("connect_timeout");
    // The count is cast to unsigned for writing.
    writer.Uint64(static_cast<uint64_t>(clusterTemplate.connect_timeout->count()));
  }
  if (clusterTemplate.tls_context) {
    writer.Key("tls_context");
    TlsContextTemplateToJson(writer, *clusterTemplate.tls_context);
  }
  if (clusterTemplate.http2_protocol_options) {
    writer.Key("http2_protocol_options");
    Http2ProtocolOptionsToJson(writer, *clusterTemplate.http2_protocol_options);
  }
  writer.EndObject();
}

// The validation source is written straight into out.validation; tls_params are gathered in a
// local and moved in only after a successful walk.
bool TlsContextTemplateFromJson(const Logger* logger, const JsonValue& json, TlsContextTemplate& out) {
  const FromJsonLog log(logger, "TlsContextTemplate");
  bool validationSet = false;
  std::optional<TlsParameters> parameters;
  const bool walked = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "trusted_ca" || key == "verify_certificate_hash_index") {
      // One validation source only; a second one fails without a line.
      if (validationSet) {
        return false;
      }
      validationSet = true;
      if (key == "verify_certificate_hash_index") {
        return ReadInteger(log, key, value, out.validation.emplace<VerifyCertificateHashIndex>().index);
      }
      // Emplacing TrustedCaFile replaces whatever validation alternative out held before.
      std::string& path = out.validation.emplace<TrustedCaFile>().path;
      // An empty path fails with no log line: "trusted_ca": "" returns false after ReadString
      // succeeds.
      return ReadString(log, key, value, path) && !path.empty();
    }
    if (key == "tls_params") {
      return TlsParametersFromJson(logger, value, parameters.emplace());
    }
    log.NotParsed(key);
    return true;
  });
  if (!walked) {
    return false;
  }
  // When the JSON has no "tls_params", out.tls_params keeps whatever it held before the call.
  if (parameters) {
    out.tls_params = std::move(parameters);
  }
  return true;
}

void TlsContextTemplateToJson(JsonWriter& writer, const TlsContextTemplate& context) {
  writer.StartObject();
  // Anything that is not a hash index is read as the TrustedCaFile alternative.
  if (const auto* hash = std::get_if<VerifyCertificateHashIndex>(&context.validation)) {
    writer.Key("verify_certificate_hash_index");
    writer.Uint(hash->index);
  } else {
    writer.Member("trusted_ca", std::get<TrustedCaFile>(context.validation).path);
  }
  if (context.tls_params) {
    writer.Key("tls_params");
    TlsParametersToJson(writer, *context.tls_params);
  }
  writer.EndObject();
}

}  // namespace Json
}  // namespace QuillProxy
