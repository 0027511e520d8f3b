#pragma once
// Placeholder until the registry client lands.
#include <string_view>
namespace arkive {
inline constexpr std::string_view kDefaultRPCURL = "https://base-rpc.example";
inline constexpr std::string_view kDefaultContractAddress = "0x0000000000000000000000000000000000000000";
}  // namespace arkive
