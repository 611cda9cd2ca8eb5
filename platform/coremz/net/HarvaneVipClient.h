// The client of a virtual-IP server: the server of one physical network
// hands out that network's virtual addresses to checkpointable parallel
// steps and keeps each allocation under the step's id, so a step restarted
// from its checkpoint gets the same addresses back.
//
// One request per connection, one line each way (blank-separated words):
//   STATUS net                  -> OK
//   NETMASK net                 -> OK mask
//   GET net count step          -> OK addr... (count of them)
//   USE net step addr...        -> OK        (each free or the step's own)
//   RELEASE net addr...         -> OK
// Any refusal is "ERR" and a reason. Words never hold blanks or control
// characters: a step id or address that does is refused before anything is
// sent.
//
// The server of a network: QUIESCOR_VIPSERVER_HOSTS names "network:host"
// words (a word "*:host" serves every network not named), all on the port
// QUIESCOR_VIPSERVER_PORT.
#ifndef COREMZ_HARVANEVIPCLIENT_H
#define COREMZ_HARVANEVIPCLIENT_H

#include <memory>
#include <string>
#include <vector>

class MzConfig;

class HarvaneVipClient {
  public:
    HarvaneVipClient(std::string host, int port, std::string network)
        : _host(std::move(host)), _port(port), _network(std::move(network)) {}

    // The client for the server of network; null when none is configured
    // (no port, or no host for the network).
    static std::unique_ptr<HarvaneVipClient> findVipserver(const MzConfig *config,
                                                           const std::string &network);

    // Each is 0, or -1 with the reason in why.
    int status(std::string &why);
    int getVipserverNetmask(std::string &mask, std::string &why);
    int get(int count, std::vector<std::string> &addresses, const std::string &stepId,
            std::string &why);
    int use(const std::vector<std::string> &addresses, const std::string &stepId, std::string &why);
    int release(const std::vector<std::string> &addresses, std::string &why);

    const std::string &host() const { return _host; }
    int port() const { return _port; }
    const std::string &network() const { return _network; }

    // Whether a word may travel (not empty, no blank or control character,
    // at most 255 characters).
    static bool plainWord(const std::string &w);

  private:
    // Sends one request line, reads the answer's words after "OK".
    int ask(const std::string &line, std::vector<std::string> &words, std::string &why);

    std::string _host;
    int _port;
    std::string _network;
};

#endif
