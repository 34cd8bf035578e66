// The ACS's Download and Upload requests, as the transfer tests script them.
#ifndef ORVANE_TEST_TRANSFER_RPC_H
#define ORVANE_TEST_TRANSFER_RPC_H

#include <string>

// Builds the XML bodies of Download and Upload requests by plain concatenation, so a test can
// script a transfer in one call. Values go in unescaped: a URL with an ampersand must already
// carry it as an XML entity. Size and delay become decimal text.
inline std::string download(const std::string &key, const std::string &type, const std::string &url,
                            size_t size, int delay = 0, const std::string &user = "",
                            const std::string &pass = "")
{
    return "<cwmp:Download><CommandKey>" + key + "</CommandKey><FileType>" + type +
           "</FileType><URL>" + url + "</URL><Username>" + user + "</Username><Password>" + pass +
           "</Password><FileSize>" + std::to_string(size) +
           "</FileSize><TargetFileName></TargetFileName><DelaySeconds>" + std::to_string(delay) +
           "</DelaySeconds><SuccessURL></SuccessURL><FailureURL></FailureURL></cwmp:Download>";
}

// The delay comes last here, whereas download takes it before the user name, so positional
// arguments can't be copied between the two.
inline std::string upload(const std::string &key, const std::string &type, const std::string &url,
                          const std::string &user = "", const std::string &pass = "", int delay = 0)
{
    return "<cwmp:Upload><CommandKey>" + key + "</CommandKey><FileType>" + type +
           "</FileType><URL>" + url + "</URL><Username>" + user + "</Username><Password>" + pass +
           "</Password><DelaySeconds>" + std::to_string(delay) + "</DelaySeconds></cwmp:Upload>";
}

#endif
