#pragma once
// Deployment defaults of the registry client, also the configuration's defaults for
// ARKIVE_RPC_URL and ARKIVE_CONTRACT.

#include <string_view>

namespace arkive {

// The JSON-RPC endpoint used when none is configured.
inline constexpr std::string_view kDefaultRPCURL = "https://base-rpc.example";

// The registry address used when none is configured. It is a placeholder that belongs to
// nobody: the last 20 bytes of the Keccak-256 of the phrase
// "gallery registry default: an address that belongs to nobody", in the mixed-case checksum
// form of EIP-55 (a unit test re-derives it). Deployments set ARKIVE_CONTRACT.
inline constexpr std::string_view kDefaultContractAddress = "0x2a18f27471f9FCbc7777062d2C824344A29C7d2c";
inline constexpr std::string_view kDefaultContractPhrase =
    "gallery registry default: an address that belongs to nobody";

}  // namespace arkive
