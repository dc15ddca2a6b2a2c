#!/usr/bin/python3
"""Makes test certificates with the openssl command.

  certs.py OUTDIR [--names controller.test,localhost]

writes into OUTDIR:
  ca.pem, ca.key          the test CA
  server.pem, server.key  server certificate from the CA; subject names:
                          the --names list, and IP 127.0.0.1
  client.pem, client.key  client certificate from the CA (CN "test-client")
  other-ca.pem            a second, unrelated CA
  rogue.pem, rogue.key    client certificate from the other CA
Keys are EC P-256 and unencrypted. Import make_all(outdir, names) to use it
from Python.
"""
import argparse
import os
import subprocess
import sys


def _run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def _key(path):
    _run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)


def make_ca(outdir, name):
    key, pem = os.path.join(outdir, name + ".key"), os.path.join(outdir, name + ".pem")
    _key(key)
    _run("req", "-x509", "-new", "-key", key, "-out", pem, "-days", "2", "-subj",
         "/CN=qx test %s" % name, "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return pem, key


def make_leaf(outdir, name, ca, subject, ext):
    key, pem = os.path.join(outdir, name + ".key"), os.path.join(outdir, name + ".pem")
    csr, extfile = os.path.join(outdir, name + ".csr"), os.path.join(outdir, name + ".ext")
    _key(key)
    _run("req", "-new", "-key", key, "-out", csr, "-subj", subject)
    with open(extfile, "w") as f:
        f.write(ext)
    _run("x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial",
         "-out", pem, "-days", "2", "-extfile", extfile)
    os.unlink(csr)
    os.unlink(extfile)
    return pem, key


def make_all(outdir, names=("controller.test", "localhost")):
    os.makedirs(outdir, exist_ok=True)
    ca = make_ca(outdir, "ca")
    san = ",".join(["DNS:%s" % n for n in names] + ["IP:127.0.0.1"])
    make_leaf(outdir, "server", ca, "/CN=%s" % names[0],
              "subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % san)
    make_leaf(outdir, "client", ca, "/CN=test-client", "extendedKeyUsage=clientAuth\n")
    other = make_ca(outdir, "other-ca")
    make_leaf(outdir, "rogue", other, "/CN=rogue-client", "extendedKeyUsage=clientAuth\n")


def main():
    p = argparse.ArgumentParser(description="make test certificates")
    p.add_argument("outdir")
    p.add_argument("--names", default="controller.test,localhost")
    args = p.parse_args()
    make_all(args.outdir, tuple(args.names.split(",")))


if __name__ == "__main__":
    sys.exit(main())
