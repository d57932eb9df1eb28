# The one list of Debian packages the project needs to build, run and test.
# Sourced by scripts/test and scripts/demo.
TEMPOD_PACKAGES=(
  cmake g++ make pkg-config
  libssl-dev libopts25-dev autogen libevent-dev bison
  openssl
  libgtest-dev libgmock-dev
  iproute2 util-linux mount procps
  python3 python3-scapy python3-nmea2 python3-cryptography tshark strace netbase
  chrony
  tzdata
  sox minimodem
)

install_deps() {
  local missing=()
  for p in "${TEMPOD_PACKAGES[@]}"; do
    if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Packages install no running services here: chrony is only a test peer
  # and must never start as a service that would discipline this clock.
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 755 "$policy" && made_policy=1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  local status=$?
  [ "$made_policy" = 1 ] && rm -f "$policy"
  return $status
}
