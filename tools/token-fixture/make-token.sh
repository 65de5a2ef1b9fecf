#!/usr/bin/env bash
# Makes a throw-away SoftHSM2 token with ICP-Brasil-style certificates, for tests.
#
#   make-token.sh DIR
#
# Everything goes into DIR (created when missing):
#   softhsm2.conf        the SoftHSM2 configuration; callers set SOFTHSM2_CONF to it themselves
#   tokens/              the token store (rebuilt on every run)
#   ca/                  a throw-away root CA and intermediate CA (keys and certificates)
#   pf.der, pj.der       the e-CPF and e-CNPJ leaf certificates (also on the token)
#   fixture.env          what tests need to know, one KEY=VALUE per line; the value runs to the
#                        end of the line and is not quoted (see the end of this script)
#
# The token "Korvel Teste" (user PIN 123456) holds two RSA-2048 key pairs generated on the token
# (CKA_ID 01 and 02), the two leaf certificates with the CKA_ID of their keys, and the
# intermediate (CKA_ID a1) and root (CKA_ID a0) certificates. Nothing outside DIR is touched and
# nothing is exported to the caller.
set -euo pipefail

if [[ $# -ne 1 || -z "$1" ]]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi

MODULE=${KORVEL_SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
TOKEN_LABEL="Korvel Teste"
PIN=123456
SO_PIN=12345678
PF_ID=01
PJ_ID=02
INTERMEDIATE_ID=a1
ROOT_ID=a0
INTERMEDIATE_LABEL="AC Intermediaria Korvel Teste"
ROOT_LABEL="AC Raiz Korvel Teste"
PF_LABEL="FULANO DE TAL"
PJ_LABEL="EMPRESA EXEMPLO LTDA"

for tool in softhsm2-util pkcs11-tool openssl sha256sum; do
  command -v "$tool" >/dev/null || { echo "$0: $tool not found" >&2; exit 3; }
done
[[ -f "$MODULE" ]] || { echo "$0: SoftHSM2 module not found: $MODULE" >&2; exit 3; }

mkdir -p -- "$1"
DIR=$(cd -- "$1" && pwd -P)
rm -rf -- "$DIR/tokens" "$DIR/ca"
mkdir -p -- "$DIR/tokens" "$DIR/ca"
chmod 700 "$DIR/tokens" "$DIR/ca"

cat >"$DIR/softhsm2.conf" <<EOF
directories.tokendir = $DIR/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
EOF
export SOFTHSM2_CONF="$DIR/softhsm2.conf"  # for the tools below only

p11() { pkcs11-tool --module "$MODULE" --token-label "$TOKEN_LABEL" "$@" >/dev/null; }

# ---- token and keys ----
softhsm2-util --init-token --free --label "$TOKEN_LABEL" --so-pin "$SO_PIN" --pin "$PIN" >/dev/null
p11 --login --pin "$PIN" --keypairgen --key-type rsa:2048 --id "$PF_ID" --label "$PF_LABEL" \
  --usage-sign
p11 --login --pin "$PIN" --keypairgen --key-type rsa:2048 --id "$PJ_ID" --label "$PJ_LABEL" \
  --usage-sign
for id in "$PF_ID" "$PJ_ID"; do
  p11 --read-object --type pubkey --id "$id" --output-file "$DIR/ca/key-$id.pub.der"
  openssl pkey -pubin -inform DER -in "$DIR/ca/key-$id.pub.der" -out "$DIR/ca/key-$id.pub.pem"
done

# ---- throw-away authorities and leaf certificates ----
cat >"$DIR/ca/extensions.cnf" <<'EOF'
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[intermediate]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[pf]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = @pf_names

[pj]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = @pj_names

# The ICP-Brasil otherNames as OCTET STRINGs. 2.16.76.1.3.1 and .4: birth date DDMMYYYY, CPF,
# NIS, RG and its issuing body with the state.
[pf_names]
otherName.1 = 2.16.76.1.3.1;OCTETSTRING:150319801234567890900000000000000000000001234567SSPSP
otherName.2 = 2.16.76.1.3.6;OCTETSTRING:000000000000
otherName.3 = 2.16.76.1.3.5;OCTETSTRING:0000000000000000000
email = fulano@example.com

[pj_names]
otherName.1 = 2.16.76.1.3.4;OCTETSTRING:020319759876543210000000000000000000000007654321SSPRJ
otherName.2 = 2.16.76.1.3.2;OCTETSTRING:CICLANO DA SILVA
otherName.3 = 2.16.76.1.3.3;OCTETSTRING:12345678000195
otherName.4 = 2.16.76.1.3.7;OCTETSTRING:000000000000
EOF

cd "$DIR/ca"
quiet() {  # runs a command, showing its output only when it fails
  local out
  if ! out=$("$@" 2>&1); then
    echo "$out" >&2
    return 1
  fi
}
quiet openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -set_serial 0x0a0b \
  -subj "/C=BR/O=Korvel Teste/CN=AC Raiz Korvel Teste" \
  -keyout root.key -out root.pem -extensions root -config extensions.cnf
quiet openssl req -new -newkey rsa:2048 -nodes -sha256 \
  -subj "/C=BR/O=Korvel Teste/OU=Autoridade Certificadora/CN=AC Intermediaria Korvel Teste" \
  -keyout intermediate.key -out intermediate.csr -config extensions.cnf
quiet openssl x509 -req -in intermediate.csr -CA root.pem -CAkey root.key -sha256 -days 3650 \
  -set_serial 0x0c0d -extfile extensions.cnf -extensions intermediate -out intermediate.pem

issue() {  # section serial subject public-key output
  quiet openssl x509 -new -subj "$3" -force_pubkey "$4" -CA intermediate.pem \
    -CAkey intermediate.key -sha256 -days 730 -set_serial "$2" -extfile extensions.cnf \
    -extensions "$1" -outform DER -out "$5"
}
issue pf 0x00f1a2b3c4 "/C=BR/O=ICP-Brasil/OU=Korvel Teste/OU=e-CPF A3/CN=FULANO DE TAL:12345678909" \
  "key-$PF_ID.pub.pem" "$DIR/pf.der"
issue pj 0x5e6f7a "/C=BR/O=ICP-Brasil/OU=Korvel Teste/OU=e-CNPJ A3/CN=EMPRESA EXEMPLO LTDA:12345678000195" \
  "key-$PJ_ID.pub.pem" "$DIR/pj.der"
openssl x509 -in intermediate.pem -outform DER -out intermediate.der
openssl x509 -in root.pem -outform DER -out root.der
rm -f intermediate.csr

# ---- certificates onto the token (public objects, readable without a login) ----
p11 --login --pin "$PIN" --write-object "$DIR/pf.der" --type cert --id "$PF_ID" --label "$PF_LABEL"
p11 --login --pin "$PIN" --write-object "$DIR/pj.der" --type cert --id "$PJ_ID" --label "$PJ_LABEL"
p11 --login --pin "$PIN" --write-object intermediate.der --type cert --id "$INTERMEDIATE_ID" \
  --label "$INTERMEDIATE_LABEL"
p11 --login --pin "$PIN" --write-object root.der --type cert --id "$ROOT_ID" \
  --label "$ROOT_LABEL"

sha() { sha256sum "$1" | cut -d' ' -f1; }
cat >"$DIR/fixture.env.tmp" <<EOF
SOFTHSM2_CONF=$DIR/softhsm2.conf
KORVEL_FIXTURE_MODULE=$MODULE
KORVEL_FIXTURE_TOKEN_LABEL=$TOKEN_LABEL
KORVEL_FIXTURE_PIN=$PIN
KORVEL_FIXTURE_SO_PIN=$SO_PIN
KORVEL_FIXTURE_PF_ID=$PF_ID
KORVEL_FIXTURE_PF_LABEL=$PF_LABEL
KORVEL_FIXTURE_PF_FINGERPRINT=$(sha "$DIR/pf.der")
KORVEL_FIXTURE_PF_CERT=$DIR/pf.der
KORVEL_FIXTURE_PF_CPF=12345678909
KORVEL_FIXTURE_PJ_ID=$PJ_ID
KORVEL_FIXTURE_PJ_LABEL=$PJ_LABEL
KORVEL_FIXTURE_PJ_FINGERPRINT=$(sha "$DIR/pj.der")
KORVEL_FIXTURE_PJ_CERT=$DIR/pj.der
KORVEL_FIXTURE_PJ_CNPJ=12345678000195
KORVEL_FIXTURE_PJ_CPF_RESPONSAVEL=98765432100
KORVEL_FIXTURE_INTERMEDIATE_ID=$INTERMEDIATE_ID
KORVEL_FIXTURE_INTERMEDIATE_LABEL=$INTERMEDIATE_LABEL
KORVEL_FIXTURE_INTERMEDIATE_FINGERPRINT=$(sha "$DIR/ca/intermediate.der")
KORVEL_FIXTURE_INTERMEDIATE_CERT=$DIR/ca/intermediate.der
KORVEL_FIXTURE_ROOT_ID=$ROOT_ID
KORVEL_FIXTURE_ROOT_LABEL=$ROOT_LABEL
KORVEL_FIXTURE_ROOT_FINGERPRINT=$(sha "$DIR/ca/root.der")
KORVEL_FIXTURE_ROOT_CERT=$DIR/ca/root.der
KORVEL_FIXTURE_ROOT_PEM=$DIR/ca/root.pem
EOF
mv "$DIR/fixture.env.tmp" "$DIR/fixture.env"
