"""Test helper for a moto_server started by a test: prepares a bucket and a role and
mints temporary credentials, or reads an object back. Prints one JSON object.

prepare ENDPOINT CA BUCKET            -> {"accessKey","secretKey","sessionToken"}
object ENDPOINT CA BUCKET KEY         -> {"etag","size","md5","publicRead"} (credentials from env)
uploads ENDPOINT CA BUCKET            -> {"inProgress": n}
keys ENDPOINT CA BUCKET               -> {"keys": [every object's key]}
"""
import hashlib
import json
import os
import sys

import boto3

command, endpoint, ca = sys.argv[1], sys.argv[2], sys.argv[3]


def client(service, **creds):
    base = dict(aws_access_key_id="AKIASETUPSETUPSETUP", aws_secret_access_key="setup")
    base.update(creds)
    return boto3.client(service, endpoint_url=endpoint, verify=ca, region_name="us-east-1", **base)


if command == "prepare":
    bucket = sys.argv[4]
    client("s3").create_bucket(Bucket=bucket)
    iam = client("iam")
    trust = {"Version": "2012-10-17",
             "Statement": [{"Effect": "Allow", "Principal": {"AWS": "*"}, "Action": "sts:AssumeRole"}]}
    iam.create_role(RoleName="korvel-uploads", AssumeRolePolicyDocument=json.dumps(trust))
    policy = {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}
    iam.put_role_policy(RoleName="korvel-uploads", PolicyName="uploads", PolicyDocument=json.dumps(policy))
    c = client("sts").assume_role(RoleArn="arn:aws:iam::123456789012:role/korvel-uploads",
                                  RoleSessionName="korvel-test")["Credentials"]
    print(json.dumps({"accessKey": c["AccessKeyId"], "secretKey": c["SecretAccessKey"],
                      "sessionToken": c["SessionToken"]}))
else:
    creds = dict(aws_access_key_id=os.environ["MOTO_ACCESS_KEY"], aws_secret_access_key=os.environ["MOTO_SECRET_KEY"],
                 aws_session_token=os.environ["MOTO_SESSION_TOKEN"])
    s3 = client("s3", **creds)
    bucket = sys.argv[4]
    if command == "object":
        key = sys.argv[5]
        try:
            got = s3.get_object(Bucket=bucket, Key=key)
        except s3.exceptions.NoSuchKey:
            print(json.dumps({}))
            sys.exit(0)
        body = got["Body"].read()
        grants = s3.get_object_acl(Bucket=bucket, Key=key)["Grants"]
        public = any(g["Grantee"].get("URI") == "http://acs.amazonaws.com/groups/global/AllUsers"
                     and g["Permission"] == "READ" for g in grants)
        print(json.dumps({"etag": got["ETag"].strip('"'), "size": len(body), "md5": hashlib.md5(body).hexdigest(),
                          "publicRead": public}))
    elif command == "uploads":
        print(json.dumps({"inProgress": len(s3.list_multipart_uploads(Bucket=bucket).get("Uploads", []))}))
    elif command == "keys":
        keys = []
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket):
            keys += [o["Key"] for o in page.get("Contents", [])]
        print(json.dumps({"keys": keys}))
