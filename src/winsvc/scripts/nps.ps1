# Network Policy Server: the EAP server certificate of one network policy, changed through an
# export and import of the NPS configuration.

$policy = [string](Get-CorvaneOption -Name 'policy' -Default '')
if ($policy -eq '') {
    throw 'No network policy was named.'
}
$null = Get-CorvaneCertificate -Thumbprint $CorvaneThumbprint

# The export holds the RADIUS shared secrets: only SYSTEM and Administrators may reach it, and it
# is removed on every way out.
$work = Join-Path -Path (Join-Path -Path $env:SystemRoot -ChildPath 'Temp') -ChildPath ('corvane-nps-' + [guid]::NewGuid().ToString('N'))
$security = New-Object System.Security.AccessControl.DirectorySecurity
$security.SetAccessRuleProtection($true, $false)
foreach ($sid in @('S-1-5-18', 'S-1-5-32-544')) {
    $identity = New-Object System.Security.Principal.SecurityIdentifier($sid)
    $rule = New-Object System.Security.AccessControl.FileSystemAccessRule($identity, 'FullControl', 'ContainerInherit, ObjectInherit', 'None', 'Allow')
    $security.AddAccessRule($rule)
}
$null = [System.IO.Directory]::CreateDirectory($work, $security)
try {
    $netsh = Join-Path -Path $env:SystemRoot -ChildPath 'System32\netsh.exe'
    $export = Join-Path -Path $work -ChildPath 'export.xml'
    $null = & $netsh 'nps' 'export' ('filename=' + $export) 'exportPSK=YES'
    $code = $LASTEXITCODE
    if ($code -ne 0 -or -not (Test-Path -LiteralPath $export)) {
        throw ('netsh nps export failed with exit code ' + $code + '.')
    }
    $document = New-Object System.Xml.XmlDocument
    $document.PreserveWhitespace = $true
    $document.Load($export)

    $elements = @()
    foreach ($node in $document.SelectNodes('//*[@name]')) {
        if ($node.GetAttribute('name') -ceq $policy) {
            foreach ($eap in $node.SelectNodes('.//msEAPConfiguration')) {
                $elements += $eap
            }
        }
    }
    if ($elements.Count -eq 0) {
        throw ('Network policy ' + $policy + ' has no EAP configuration.')
    }

    # A thumbprint counts only at an even position, a byte boundary of the hexadecimal text.
    $found = @()
    foreach ($certificate in @(Get-ChildItem -LiteralPath 'Cert:\LocalMachine\My')) {
        $thumbprint = ConvertTo-CorvaneThumbprint $certificate.Thumbprint
        $named = $false
        foreach ($element in $elements) {
            $text = $element.InnerText.ToUpperInvariant()
            $index = $text.IndexOf($thumbprint, [System.StringComparison]::Ordinal)
            while ($index -ge 0 -and -not $named) {
                if ($index % 2 -eq 0) {
                    $named = $true
                } else {
                    $index = $text.IndexOf($thumbprint, $index + 1, [System.StringComparison]::Ordinal)
                }
            }
            if ($named) {
                break
            }
        }
        if ($named -and $found -notcontains $thumbprint) {
            $found += $thumbprint
        }
    }
    if ($found.Count -eq 0) {
        throw ('The EAP configuration of network policy ' + $policy + ' names no certificate from LocalMachine\My.')
    }
    $old = @($found | Where-Object { $_ -cne $CorvaneThumbprint })
    if ($old.Count -gt 1) {
        throw ('The EAP configuration of network policy ' + $policy + ' names more than one certificate.')
    }

    $previous = ''
    $changed = @()
    $restarted = @()
    if ($old.Count -eq 1) {
        $previous = $old[0]
        foreach ($element in $elements) {
            $element.InnerText = [regex]::Replace($element.InnerText, [regex]::Escape($previous), $CorvaneThumbprint.ToLowerInvariant(), 'IgnoreCase')
        }
        $import = Join-Path -Path $work -ChildPath 'import.xml'
        $document.Save($import)
        $null = & $netsh 'nps' 'import' ('filename=' + $import)
        $code = $LASTEXITCODE
        if ($code -ne 0) {
            throw ('netsh nps import failed with exit code ' + $code + '.')
        }
        $changed += 'NPS network policy ' + $policy + ' EAP certificate'
        if ([bool](Get-CorvaneOption -Name 'restart' -Default $true)) {
            $restarted += Restart-CorvaneService -Name 'IAS'
        }
    }
    New-CorvaneResult -Previous $previous -Changed $changed -Restarted $restarted
} finally {
    try {
        Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue
    } catch {
    }
}
